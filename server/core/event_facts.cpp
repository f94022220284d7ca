/*
 * Spells each EventMark as the live view and the metrics name it. The final return covers a value
 * that matches no enumerator, which gets the same empty name as kNone.
 */
#include "server/core/event_facts.h"

namespace quorvel {

std::string_view EventMarkName(EventMark mark) {
  switch (mark) {
    case EventMark::kNone:
      return "";
    case EventMark::kScripted:
      return "scripted";
    case EventMark::kRetryAfter:
      return "retry_after";
    case EventMark::kScheduledInsertion:
      return "scheduled_insertion";
    case EventMark::kScheduledDeletion:
      return "scheduled_deletion";
    case EventMark::kClock:
      return "clock";
    case EventMark::kFault:
      return "fault";
    case EventMark::kDelayed:
      return "delayed";
  }
  return "";
}

}  // namespace quorvel
