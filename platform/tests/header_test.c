/* The public header compiles as plain C11, its layouts hold in C as well, and
 * the library answers through it. Usage: header_test LIBRARY. */
#include "../fundamel.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Checks struct offsets while compiling, then loads the library whose path is the argument and
   calls three of its exports. A field that moved stops the build, so no run is needed to notice
   it. At run time main looks each export up by name, provokes a refusal before it makes the calls
   that must succeed, and returns 1 at the first check that fails. */
_Static_assert(offsetof(FundamelTerminalFacts, foreground) == 3 * 8, "word 3");
_Static_assert(offsetof(FundamelTerminalFacts, extproc) == 12 * 8, "word 12");
_Static_assert(offsetof(FundamelReceiveOutcome, truncated) == 4, "word 1");
_Static_assert(offsetof(FundamelForegroundRecord, birth_micros) == 16, "word 2");
_Static_assert(offsetof(FundamelInterruptOutcome, flag_clear) == 16, "word 2");
_Static_assert(offsetof(FundamelReadinessPair, bits) == 8, "word 1");
_Static_assert(offsetof(FundamelSystemLimits, terminals) == 16, "word 2");
_Static_assert(offsetof(FundamelProcessEntry, zombie) == 24, "field 6");
_Static_assert(offsetof(FundamelIdentityRecord, zombie) == 4 * 8, "word 4");
_Static_assert(offsetof(FundamelProcessUsage, filled) == 11 * 8, "word 11");
_Static_assert(offsetof(FundamelProcessUsage, responsible) == 13 * 8, "word 13");
_Static_assert(offsetof(FundamelGpuUsage, status) == 5 * 8, "word 5");
_Static_assert(offsetof(FundamelMachineUsage, memory_status) == 8 * 8, "word 8");
_Static_assert(offsetof(FundamelMachineUsage, one_b) == 11 * 8, "word 11");

static void* find(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == NULL) fprintf(stderr, "missing %s\n", name);
  return found;
}

int main(int argc, char** argv) {
  void* library;
  /* These pointers are filled through a void** because ISO C defines no conversion from the object
     pointer that dlsym returns to a function pointer. */
  int32_t (*limits)(FundamelSystemLimits*);
  int32_t (*machine)(FundamelMachineUsage*);
  FundamelMachineUsage usage;
  const char* (*error)(void);
  FundamelSystemLimits values;
  if (argc != 2 || (library = dlopen(argv[1], RTLD_NOW)) == NULL) {
    fprintf(stderr, "cannot load the library: %s\n", argc == 2 ? dlerror() : "no path");
    return 1;
  }
  *(void**)&limits = find(library, "fundamel_limits");
  *(void**)&error = find(library, "fundamel_error");
  *(void**)&machine = find(library, "execution_usage_machine");
  /* Tested after all three lookups, so one run names each export that is absent. */
  if (limits == NULL || error == NULL || machine == NULL) return 1;
  /* A refusal has to give both the code and its text, and the text is read before another call can
     replace it. */
  if (limits(NULL) != FUNDAMEL_INVALID || strcmp(error(), "null limits buffer") != 0) {
    fprintf(stderr, "unexpected refusal: %s\n", error());
    return 1;
  }
  if (limits(&values) != 0 || values.open_descriptors == 0) {
    fprintf(stderr, "limits failed: %s\n", error());
    return 1;
  }
  if (machine(&usage) != 0 || usage.memory == 0 || usage.one_a != 1) {
    fprintf(stderr, "machine usage failed\n");
    return 1;
  }
  dlclose(library);
  return 0;
}
