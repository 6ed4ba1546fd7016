// Linked into a second build of custorel so that its bytes, its SHA-256 and
// its build-id differ from the first: a holder of another image.
extern "C" __attribute__((used)) const char custorel_variant_mark[] = "another build of custorel";
