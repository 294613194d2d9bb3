/*
 * Turns a compile-time list of message classes into a table of constructor pointers indexed by the
 * type byte. The first Get() runs the constructor, which registers each listed class and tracks
 * the largest fixed body. Later lookups only read the slots, so they take no lock.
 */
#include "p9/registry.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvin::p9 {

namespace {

template <class M>
std::unique_ptr<Message> Make() {
  return std::make_unique<M>();
}

// Holds no data; its parameter pack carries the class list to the constructor's lambda.
template <class... M>
struct Types {};

using AllTypes = Types<
    Rlerror, Tstatfs, Rstatfs, Tlopen, Rlopen, Tlcreate, Rlcreate, Tsymlink, Rsymlink, Tmknod,
    Rmknod, Trename, Rrename, Treadlink, Rreadlink, Tgetattr, Rgetattr, Tsetattr, Rsetattr,
    Txattrwalk, Rxattrwalk, Txattrcreate, Rxattrcreate, Treaddir, Rreaddir, Tfsync, Rfsync, Tlock,
    Rlock, Tlink, Rlink, Tmkdir, Rmkdir, Trenameat, Rrenameat, Tunlinkat, Runlinkat, Tversion,
    Rversion, Tauth, Rauth, Tattach, Rattach, Tflush, Rflush, Twalk, Rwalk, Tread, Rread, Twrite,
    Rwrite, Tclunk, Rclunk, Tremove, Rremove, Twalkgetattr, Rwalkgetattr, Tucreate, Rucreate,
    Tumkdir, Rumkdir, Tumknod, Rumknod, Tusymlink, Rusymlink>;

}  // namespace

const Registry& Registry::Get() {
  static const Registry r;
  return r;
}

Registry::Registry() {
  // The unnamed argument lets the compiler deduce M..., and the comma fold registers the classes
  // in list order.
  [this]<class... M>(Types<M...>) { (Register(M::kMsgType, &Make<M>), ...); }(AllTypes{});
}

void Registry::Register(uint8_t type, Constructor make) {
  if (slots_[type] != nullptr) {
    // Only a mistake in the table above gets here.
    std::string msg = fmt::format("duplicate message type {}: first is {}, second is {}", type,
                                  slots_[type]()->Name(), make()->Name());
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  slots_[type] = make;
  // Measuring needs an instance, so an empty message is built and dropped at once.
  max_fixed_body_size_ = std::max(max_fixed_body_size_, CalculateSize(*make()));
}

std::unique_ptr<Message> Registry::New(uint8_t type) const {
  return slots_[type] ? slots_[type]() : nullptr;
}

size_t Registry::Count() const {
  size_t n = 0;
  for (Constructor c : slots_) n += c != nullptr;
  return n;
}

}  // namespace corvin::p9
