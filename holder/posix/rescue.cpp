#include "posix/rescue.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "linux/kernel.h"
#include "posix/output.h"

namespace rescue {
namespace {

struct Plan {
  std::vector<int> descriptors;  // the claim, the table, every carried handle
  std::vector<std::string> in_bundle;  // --returned of the part in bundle
  std::vector<std::string> in_prior;   // --returned of the part in bundle.prior
  std::vector<char*> in_bundle_argv;
  std::vector<char*> in_prior_argv;
  std::string bundle, next, prior;
  std::unique_ptr<char[]> stack;  // the handler's own signal stack
};

std::atomic<bool> ARMED{false};
std::atomic<Plan*> PLAN{nullptr};
output::FaultHook previous_hook = nullptr;

constexpr char crashed[] = "custorel: the successor crashed before its logic started; the prior holder returns\n";
constexpr int watched[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Room for the handler and what it calls, with a sanitizer's frames too.
constexpr std::size_t stack_size = 256 * 1024;

void after_fault() {
  if (previous_hook) previous_hook();
  fire();
}

}  // namespace

void arm(const succession::Inherited& inherited, const std::vector<std::uint64_t>& carried) {
  // Whoever may change the prior holder would choose what runs with the
  // claim and every execution.
  if (std::optional<Failure> untrusted = inherited.untrusted_prior()) {
    output::message("custorel: the successor has no way back if it crashes: " + untrusted->message);
    return;
  }
  auto plan = std::make_unique<Plan>();
  plan->descriptors = {inherited.claim, inherited.table};
  for (std::uint64_t handle : carried) plan->descriptors.push_back(static_cast<int>(static_cast<std::uint32_t>(handle)));
  std::vector<std::string> images = inherited.images();
  auto in_bundle = inherited.argv(images[0], succession::returned_switch);
  auto in_prior = inherited.argv(images[1], succession::returned_switch);
  // The vectors hold the state directory, so the bundles' paths have no NUL either.
  if (!std::holds_alternative<std::vector<std::string>>(in_bundle) ||
      !std::holds_alternative<std::vector<std::string>>(in_prior))
    return;
  std::vector<std::string> bundles = inherited.bundles();
  plan->in_bundle = std::move(std::get<std::vector<std::string>>(in_bundle));
  plan->in_prior = std::move(std::get<std::vector<std::string>>(in_prior));
  plan->in_bundle_argv = sys::c_strings(plan->in_bundle);
  plan->in_prior_argv = sys::c_strings(plan->in_prior);
  plan->bundle = bundles[0];
  plan->next = bundles[1];
  plan->prior = bundles[2];

  // A stack overflow raises SIGSEGV with no stack left to run the handler on.
  plan->stack = std::make_unique<char[]>(stack_size);
  stack_t stack{};
  stack.ss_sp = plan->stack.get();
  stack.ss_size = stack_size;
  if (::sigaltstack(&stack, nullptr) < 0) return;

  PLAN.store(plan.release());
  ARMED.store(true);
  previous_hook = output::fault_hook();
  output::set_fault_hook(after_fault);
  struct sigaction action {};
  action.sa_handler = caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int signal : watched) ::sigaction(signal, &action, nullptr);
}

void fire() {
  if (!ARMED.exchange(false)) return;
  Plan* plan = PLAN.load();
  if (plan == nullptr) return;
  (void)!::write(2, crashed, sizeof crashed - 1);
  char* const* argv = plan->in_prior_argv.data();
  if (kernel::exchange(plan->prior.c_str(), plan->bundle.c_str()) == 0) {
    // The prior bundle stands again; the successor's goes back to bundle.next.
    (void)::rename(plan->prior.c_str(), plan->next.c_str());
    argv = plan->in_bundle_argv.data();
  }
  for (int fd : plan->descriptors) (void)::fcntl(fd, F_SETFD, 0);
  ::execv(argv[0], argv);
}

void caught(int signal) {
  fire();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool disarm() { return ARMED.exchange(false); }

}  // namespace rescue
