/*
 * Trades the CLIPBOARD selection with other X clients in both directions. As a reader it converts
 * each target the current owner offers into a snapshot. As the owner it keeps the data in
 * `served_` and answers requests that arrive through `handle`, while `transfers_` carries data too
 * large for one property. The two sides meet in the waits: the answer being waited for is taken
 * there, and other events still go through the connection's route, so requests are served
 * meanwhile. `ownedSince_` ties a paste to its restore, since both claim the clipboard with that
 * one server time.
 */
#include "selection.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include "../output.h"

namespace tactilo::x11 {
namespace {

// Data above this size is served incrementally.
constexpr size_t incrementalChunk = 256 * 1024;
// How long the exit waits for the clipboard manager to take the clipboard.
constexpr auto handOverLimit = std::chrono::seconds(3);

// Packed 4-byte items become one long each, the form Xlib expects for format 32 even where a long
// has 8 bytes. An incomplete item at the end is dropped: 10 bytes give 2 items.
std::vector<long> toLongs(const std::string& bytes) {
  std::vector<long> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    out[i] = static_cast<long>(v);
  }
  return out;
}

std::vector<short> toShorts(const std::string& bytes) {
  std::vector<short> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + 2 * i, 2);
  return out;
}

// XChangeProperty takes format-32 items as longs and format-16 items as shorts.
void changeProperty(Display* dpy, Window w, Atom property, Atom type, int format, int mode,
                    const std::string& bytes) {
  if (format == 32) {
    auto items = toLongs(bytes);
    XChangeProperty(dpy, w, property, type, 32, mode,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  } else if (format == 16) {
    auto items = toShorts(bytes);
    XChangeProperty(dpy, w, property, type, 16, mode,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  } else {
    XChangeProperty(dpy, w, property, type, 8, mode,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
}

}  // namespace

// Without XFixes nothing is selected here; `changes` then moves only with our own takes and
// restores, with a loss of our ownership and with a reset.
void Selection::opened() {
  if (x.fixesEvent >= 0)
    XFixesSelectSelectionInput(x.dpy, x.win, x.atom.clipboard, XFixesSetSelectionOwnerNotifyMask |
                                                                   XFixesSelectionWindowDestroyNotifyMask |
                                                                   XFixesSelectionClientCloseNotifyMask);
}

// Ownership and half-sent transfers belong to the connection and end with it. The counter is moved
// on, not zeroed, so a count remembered from before the break does not match by chance.
void Selection::reset() {
  owning_ = false;
  served_.clear();
  transfers_.clear();
  changes++;
}

bool Selection::handle(XEvent& ev) {
  if (x.fixesEvent >= 0 && ev.type == x.fixesEvent + XFixesSelectionNotify) {
    auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    // Our own takes are left out because `takeOwnership` counts them. When another client takes
    // the clipboard from us, this notice and the SelectionClear may both count, so the number
    // tells that something changed, not how often.
    if (notify.selection == x.atom.clipboard && notify.owner != x.win) changes++;
    return true;
  }
  switch (ev.type) {
    case SelectionRequest:
      serve(ev.xselectionrequest);
      return true;
    case SelectionClear:
      // A clear is news of a take that may be older than our own latest
      // one, of the same instant even: the server knows who owns it now.
      if (ev.xselectionclear.selection == x.atom.clipboard && ev.xselectionclear.window == x.win &&
          XGetSelectionOwner(x.dpy, x.atom.clipboard) != x.win) {
        owning_ = false;
        served_.clear();
        changes++;
      }
      return true;
    case PropertyNotify:
      // A requestor deletes the property when it has read it, which is its call for the next
      // chunk. Each deletion also sweeps the whole list, so a silent transfer is dropped when some
      // later deletion arrives after its deadline of 10 seconds.
      if (ev.xproperty.state == PropertyDelete) {
        auto now = Clock::now();
        for (size_t i = 0; i < transfers_.size();) {
          Transfer& t = transfers_[i];
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom) {
            sendChunk(t);
            t.deadline = now + replyLimit * 5;
          }
          // A finished transfer, or one whose requestor went silent.
          if (t.offset == SIZE_MAX || t.deadline < now)
            transfers_.erase(transfers_.begin() + static_cast<long>(i));
          else
            ++i;
        }
      }
      return true;
    default:
      return false;
  }
}

// Reads a whole property into the packed form of `ClipData`. With `take` the server deletes the
// property once it is read, and in an incremental transfer that asks the owner for more. An empty
// property that exists is a success with empty `bytes`; a missing one has type None and fails.
bool Selection::readProperty(Window w, Atom property, Atom& type, int& format, std::string& bytes, bool take) {
  unsigned char* data = nullptr;
  unsigned long count = 0, after = 0;
  if (XGetWindowProperty(x.dpy, w, property, 0, LONG_MAX / 4, take, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  bytes.clear();
  if (data) {
    // Xlib hands format-32 items over as longs, so where a long has 8 bytes, 3 atoms fill 24 bytes
    // in memory and are packed into 12 here.
    if (format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(items[i]);
        bytes.append(reinterpret_cast<char*>(&v), 4);
      }
    } else if (format == 16) {
      auto* items = reinterpret_cast<short*>(data);
      for (unsigned long i = 0; i < count; ++i) bytes.append(reinterpret_cast<char*>(&items[i]), 2);
    } else {
      bytes.assign(reinterpret_cast<char*>(data), count);
    }
    XFree(data);
  }
  return after == 0 && type != None;
}

// Asks the owner for one target and waits for the data to land in a property of our own window. A
// refusal, a timeout or an unreadable property gives none. The limit holds for each wait, not for
// the whole: an incremental transfer may go on as long as each chunk comes within 2 seconds.
std::optional<ClipData> Selection::convert(Atom target, Time time) {
  // Whatever an earlier conversion left in the property must not be read as this one's answer.
  XDeleteProperty(x.dpy, x.win, x.atom.selection);
  XConvertSelection(x.dpy, x.atom.clipboard, target, x.atom.selection, x.win, time);
  XEvent ev;
  Window w = x.win;
  Atom sel = x.atom.clipboard;
  if (!x.waitFor([&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == sel &&
               e.xselection.target == target;
      }, ev, replyLimit))
    return std::nullopt;
  if (ev.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  std::string bytes;
  if (!readProperty(x.win, x.atom.selection, type, format, bytes)) return std::nullopt;
  if (type == x.atom.incr) {
    // The owner sends chunks, each after we deleted the one before, and ends
    // with an empty one.
    std::string whole;
    Atom a = x.atom.selection;
    for (;;) {
      if (!x.waitFor([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a &&
                   e.xproperty.state == PropertyNewValue;
          }, ev, replyLimit))
        return std::nullopt;
      std::string chunk;
      if (!readProperty(x.win, x.atom.selection, type, format, chunk)) return std::nullopt;
      if (chunk.empty()) break;
      whole += chunk;
    }
    bytes = std::move(whole);
  }
  return ClipData{x.atomName(target), x.atomName(type), format, std::move(bytes)};
}

std::optional<Snapshot> Selection::snapshot() {
  Window owner = XGetSelectionOwner(x.dpy, x.atom.clipboard);
  // Nobody owns the clipboard: an empty snapshot, which `restore` later answers by giving the
  // clipboard up. It must stay distinct from none, which means that the data could not be copied.
  if (owner == None) return Snapshot{};
  if (owner == x.win) {
    // Our own data is at hand, so no conversion is needed.
    if (owning_) return served_;
    return std::nullopt;
  }
  Time time = x.serverTime();
  // The list of targets is a format-32 property of atoms, 4 packed bytes each; the loop below
  // walks it in steps of 4.
  auto list = convert(x.atom.targets, time);
  if (!list || list->format != 32) return std::nullopt;
  Snapshot saved;
  for (size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
    uint32_t target;
    std::memcpy(&target, list->bytes.data() + i, 4);
    // Meta-targets are requests, not data.
    if (target == None || target == x.atom.targets || target == x.atom.multiple ||
        target == x.atom.timestamp || target == x.atom.del || target == x.atom.saveTargets)
      continue;
    auto data = convert(target, time);
    // One target that fails voids the snapshot, because restoring the rest would silently lose a
    // part of what the user had copied.
    if (!data) return std::nullopt;
    saved.push_back(std::move(*data));
  }
  if (x.lost) return std::nullopt;
  return saved;
}

// Callers fill `served_` first, since requests may come as soon as the server grants the take.
// XSetSelectionOwner reports no result and is ignored for a time older than the last change of
// owner, so the server is asked who owns the clipboard now.
void Selection::takeOwnership(Time time) {
  XSetSelectionOwner(x.dpy, x.atom.clipboard, x.win, time);
  ownedSince_ = time;
  owning_ = XGetSelectionOwner(x.dpy, x.atom.clipboard) == x.win && !x.lost;
  if (!owning_) served_.clear();
  changes++;
}

bool Selection::writeText(const std::string& text) {
  served_ = {ClipData{"UTF8_STRING", "UTF8_STRING", 8, text},
             ClipData{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
             ClipData{"TEXT", "UTF8_STRING", 8, text}};
  // A real server time, not CurrentTime, because `restore` has to present the same one again.
  takeOwnership(x.serverTime());
  return owning_;
}

void Selection::restore(const Snapshot& saved) {
  // At the time of our take for the paste: the server itself ignores the
  // restore when anybody took the clipboard since, even a copy that is
  // still on its way to us.
  if (saved.empty()) {
    // If we took the clipboard at 1000 and another client took it at 1200, this request still
    // carries 1000 and the server leaves the newer owner alone.
    XSetSelectionOwner(x.dpy, x.atom.clipboard, None, ownedSince_);
    owning_ = false;
    served_.clear();
    changes++;
  } else {
    served_ = saved;
    takeOwnership(ownedSince_);
  }
  XFlush(x.dpy);
}

void Selection::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = x.dpy;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // None as the property is the refusal; it is replaced only after the data has been put in place.
  reply.property = None;
  // Older clients may leave the property out; the target's name then serves as the property.
  // MULTIPLE cannot do without one, as its property holds the list of pairs.
  Atom property = request.property != None ? request.property : request.target;
  if (request.selection == x.atom.clipboard && owning_) {
    bool done = request.target == x.atom.multiple ? request.property != None && answerMultiple(request.requestor, property)
                                                  : answer(request.requestor, request.target, property);
    if (done) reply.property = property;
  }
  XSendEvent(x.dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool Selection::answer(Window requestor, Atom target, Atom property) {
  if (target == x.atom.targets) {
    std::vector<long> list{static_cast<long>(x.atom.targets), static_cast<long>(x.atom.timestamp),
                           static_cast<long>(x.atom.multiple)};
    for (const auto& d : served_) list.push_back(static_cast<long>(XInternAtom(x.dpy, d.target.c_str(), False)));
    XChangeProperty(x.dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == x.atom.timestamp) {
    long time = static_cast<long>(ownedSince_);
    XChangeProperty(x.dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&time), 1);
    return true;
  }
  // Served data is kept under target names, not atoms, so the requested atom is turned into its
  // name before the search.
  std::string name = x.atomName(target);
  for (const auto& d : served_)
    if (d.target == name) return putData(requestor, property, d);
  return false;
}

bool Selection::answerMultiple(Window requestor, Atom property) {
  // The requestor's property lists pairs of a target and the property to
  // put it in; a pair that cannot be answered gets None as its property.
  Atom type;
  int format;
  std::string bytes;
  // The list is read without deleting it, because it is written back below with the failed pairs
  // marked.
  if (!readProperty(requestor, property, type, format, bytes, false) || format != 32) return false;
  auto pairs = toLongs(bytes);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Atom target = static_cast<Atom>(pairs[i]), into = static_cast<Atom>(pairs[i + 1]);
    // A MULTIPLE inside a MULTIPLE is refused, which keeps this from nesting. If the second of two
    // pairs fails, the list goes back as target, property, target, None, and the request as a
    // whole still succeeds.
    if (target == x.atom.multiple || into == None || !answer(requestor, target, into)) pairs[i + 1] = None;
  }
  XChangeProperty(x.dpy, requestor, property, type, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  return true;
}

void Selection::handOver() {
  // `owning_` may lag behind a clear that is still queued, so the server is asked as well.
  if (!owning_ || XGetSelectionOwner(x.dpy, x.atom.clipboard) != x.win) return;
  const char* lost = nullptr;
  if (XGetSelectionOwner(x.dpy, x.atom.manager) == None) {
    lost = "tactilo: no clipboard manager is running, so the clipboard is lost at exit\n";
  } else {
    // The targets to keep, then the request to keep them; the manager
    // fetches them from us meanwhile and answers when it holds them.
    std::vector<long> targets;
    for (const auto& d : served_) targets.push_back(static_cast<long>(XInternAtom(x.dpy, d.target.c_str(), False)));
    XChangeProperty(x.dpy, x.win, x.atom.saved, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    XConvertSelection(x.dpy, x.atom.manager, x.atom.saveTargets, x.atom.saved, x.win, x.serverTime());
    XEvent ev;
    Window w = x.win;
    Atom manager = x.atom.manager, save = x.atom.saveTargets;
    // The manager's requests for the data reach `serve` through this wait; blocking without
    // handling events would leave it without an answer.
    if (!x.waitFor([&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == manager &&
                 e.xselection.target == save;
        }, ev, handOverLimit))
      lost = "tactilo: the clipboard manager did not answer in time, so the clipboard is lost at exit\n";
    else if (ev.xselection.property == None)
      lost = "tactilo: the clipboard manager refused the clipboard, so it is lost at exit\n";
  }
  // On a broken connection the reasons above would be misleading, so nothing is written.
  if (lost && !x.lost) writeAll(STDERR_FILENO, lost);
}

bool Selection::putData(Window requestor, Atom property, const ClipData& data) {
  Atom type = XInternAtom(x.dpy, data.type.c_str(), False);
  if (data.bytes.size() <= incrementalChunk) {
    changeProperty(x.dpy, requestor, property, type, data.format, PropModeReplace, data.bytes);
    return true;
  }
  // Selected before the INCR property is written, so that the requestor's deletion of it, which
  // starts the first chunk, cannot be missed.
  XSelectInput(x.dpy, requestor, PropertyChangeMask);
  long size = static_cast<long>(data.bytes.size());
  XChangeProperty(x.dpy, requestor, property, x.atom.incr, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  transfers_.push_back(Transfer{requestor, property, data, 0, Clock::now() + replyLimit * 5});
  return true;
}

// Sends the next piece, cut at a whole number of items. For 600000 bytes the calls send 262144,
// 262144, 75712 and then 0 bytes; the last sets the offset to SIZE_MAX, by which `handle` knows to
// drop the transfer.
void Selection::sendChunk(Transfer& t) {
  size_t unit = static_cast<size_t>(t.data.format / 8);
  size_t length = std::min(incrementalChunk / unit * unit, t.data.bytes.size() - t.offset);
  changeProperty(x.dpy, t.requestor, t.property, XInternAtom(x.dpy, t.data.type.c_str(), False), t.data.format,
                 PropModeReplace, t.data.bytes.substr(t.offset, length));
  // The empty chunk ends the transfer.
  t.offset = length == 0 ? SIZE_MAX : t.offset + length;
}

}  // namespace tactilo::x11
