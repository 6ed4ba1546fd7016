// Watches the X server's socket folder: a server that starts or stops
// there may change whether the program is trusted.
#pragma once

namespace tactilo::x11 {

class SocketWatch {
 public:
  SocketWatch();
  int fd() const { return fd_; }
  // Reads what happened; true when the socket folder changed.
  bool readChanges();

 private:
  void watchFolder();

  int fd_;
  int folder_ = -1;
  int parent_ = -1;
};

}  // namespace tactilo::x11
