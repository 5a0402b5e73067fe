/*
 * Computes the next slot word and the caller's action without side effects, so ApplySlotEvent()
 * can call it again with a fresher word when its exchange fails. The generation is checked first,
 * then the event and the state choose the step. Handing back the same word means nothing is
 * written.
 */
#include "http/runtime/slot_word.h"

namespace http {

SlotStep SlotTransition(uint64_t word, SlotEvent event) {
  const SlotStep refused = {word, SlotAction::kRefused};
  const bool report = event.kind == SlotEventKind::kReport || event.kind == SlotEventKind::kReportEnd ||
                      event.kind == SlotEventKind::kClaim;
  if (SlotGeneration(word) != event.generation) return report ? SlotStep{word, SlotAction::kDrop} : refused;

  const uint32_t generation = event.generation;
  // Only ever adds the bit, so Park, Claim and Resume carry it along; End and Adopt build their
  // words without it.
  const bool peer_closed = SlotPeerClosed(word) || event.kind == SlotEventKind::kReportEnd;
  const SlotState state = SlotStateOf(word);
  switch (event.kind) {
    case SlotEventKind::kReport:
    case SlotEventKind::kReportEnd:
      switch (state) {
        case SlotState::kFree:
          return {word, SlotAction::kDrop};
        case SlotState::kIdle:
          return {SlotWord(generation, SlotState::kRunning, peer_closed), SlotAction::kRun};
        case SlotState::kRunning:
        case SlotState::kNotified:
          return {SlotWord(generation, SlotState::kNotified, peer_closed), SlotAction::kNone};
      }
      return refused;
    case SlotEventKind::kClaim:
      if (state == SlotState::kIdle) return {SlotWord(generation, SlotState::kRunning, peer_closed), SlotAction::kRun};
      return {word, state == SlotState::kFree ? SlotAction::kDrop : SlotAction::kNone};
    case SlotEventKind::kPark:
      if (state == SlotState::kRunning) return {SlotWord(generation, SlotState::kIdle, peer_closed), SlotAction::kNone};
      // With generation 5 the notified word is 43: it stays 43 here, and Resume then makes it 42.
      if (state == SlotState::kNotified) return {word, SlotAction::kResume};
      return refused;
    case SlotEventKind::kResume:
      if (state == SlotState::kNotified) {
        return {SlotWord(generation, SlotState::kRunning, peer_closed), SlotAction::kRun};
      }
      return refused;
    case SlotEventKind::kEnd:
      if (state == SlotState::kFree) return refused;
      // Running under generation 5 (42) becomes 48, free under 6; the 32-bit sum wraps to 0 after
      // its maximum.
      return {SlotWord(generation + 1, SlotState::kFree), SlotAction::kNone};
    case SlotEventKind::kAdopt:
      if (state == SlotState::kFree) return {SlotWord(generation, SlotState::kIdle), SlotAction::kNone};
      return refused;
  }
  return refused;
}

}  // namespace http
