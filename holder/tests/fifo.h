// Calls that must never wait for a writer on a FIFO.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

// CALL's result. A CALL still inside after a generous deadline waits in the
// open of the FIFO at PATH: the test fails, and a writer on the FIFO lets the
// call come back instead of hanging the test.
template <class Call>
auto without_waiting_on(const std::string& fifo, Call call) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return running.get();
  ADD_FAILURE() << "the call waited for a writer on " << fifo;
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  auto result = running.get();
  if (writer >= 0) ::close(writer);
  return result;
}
