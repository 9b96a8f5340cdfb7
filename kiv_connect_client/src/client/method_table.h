#pragma once
// Every server method the client uses, generated from api/methods.yaml. The endpoint stubs,
// the test server's dispatch and the endpoint tests are all driven by this one table.
#include <span>
#include <string_view>

namespace kiv::rpc {

struct MethodParam {
  std::string_view name;
  std::string_view type;       // schema kind (int, text, list<int>, RoomState, ...); empty when fixed
  bool nullable;
  bool fixed;                  // sent with `fixedJson` whatever the caller does
  std::string_view fixedJson;
  bool secret;                 // a credential: its values are kept out of every text
};

struct MethodInfo {
  std::string_view endpoint;
  std::string_view method;
  bool authenticated;  // false: never carries the bearer header
  bool streaming;
  std::string_view result;  // void, a type, TYPE? for "or null", list<...>, stream<R>
  std::span<const MethodParam> params;  // wire order
  bool resultSecret = false;  // the answer is a credential: no failure text quotes a reply
};

std::span<const MethodInfo> allMethods();

}  // namespace kiv::rpc
