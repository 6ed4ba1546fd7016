// The CLIPBOARD selection of the desktop as the paste queue's pasteboard:
// snapshots of another owner's every data target, owning and serving what
// the program put there, and the count of changes of hands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../clipboard.h"
#include "connection.h"

namespace tactilo::x11 {

struct Selection {
  explicit Selection(Connection& x) : x(x) {}

  Connection& x;

  // Selects what the selection needs of a new connection.
  void opened();
  // The connection went: nothing is owned or served any more.
  void reset();
  // Takes the selection events of `ev`; false when they are none of ours.
  bool handle(XEvent& ev);

  std::optional<Snapshot> snapshot();
  // Owns the clipboard with `text`; false when the server gave it to
  // another owner.
  bool writeText(const std::string& text);
  // Puts `saved` back, unless another client took the clipboard since our
  // last take.
  void restore(const Snapshot& saved);
  // Before the exit: hands what we own to the clipboard manager, serving
  // its requests meanwhile, for a few seconds at most; says on standard
  // error when the clipboard goes with us.
  void handOver();

  // Moves whenever the clipboard changes hands or content.
  uint64_t changes = 0;

 private:
  std::optional<ClipData> convert(Atom target, Time time);
  bool readProperty(Window w, Atom property, Atom& type, int& format, std::string& bytes, bool take = true);
  void serve(const XSelectionRequestEvent& request);
  // Puts one target of what we own into `property` of `requestor`; false
  // when we have no such target.
  bool answer(Window requestor, Atom target, Atom property);
  bool answerMultiple(Window requestor, Atom property);
  bool putData(Window requestor, Atom property, const ClipData& data);
  // Owns the clipboard as of `time`, if the server lets us.
  void takeOwnership(Time time);

  bool owning_ = false;
  Time ownedSince_ = CurrentTime;
  Snapshot served_;
  struct Transfer {
    Window requestor;
    Atom property;
    ClipData data;
    size_t offset;
    Clock::time_point deadline;
  };
  void sendChunk(Transfer& t);
  std::vector<Transfer> transfers_;
};

}  // namespace tactilo::x11
