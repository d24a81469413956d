/*
 * Decides which commands a view-only connection may run by visiting the parsed command variant
 * with ViewOnlyMayRun; a connection with full control skips the visit.
 */
#include "server/access_role.h"

#include <type_traits>

namespace {

struct ViewOnlyMayRun {
  bool operator()(const command::Ping&) const { return true; }
  bool operator()(const command::CountdownControl& c) const {
    return c.action == message::CountdownAction::Query;
  }
  bool operator()(const command::Identify&) const { return true; }
  bool operator()(const command::InfoQuery&) const { return true; }
  bool operator()(const command::PreviewAsk&) const { return true; }
  bool operator()(const command::PreviewFetch&) const { return true; }
  bool operator()(const command::Ignored&) const { return true; }
  // Every other command, including those a later version adds, changes something.
  template <typename Other>
  bool operator()(const Other&) const {
    // Overload resolution prefers the exact non-template overloads above, so only alternatives
    // without one of their own reach this template and are refused.
    return false;
  }
};

}  // namespace

bool RoleMayRun(AccessRole role, const Command& command) {
  return role == AccessRole::Full || std::visit(ViewOnlyMayRun{}, command);
}
