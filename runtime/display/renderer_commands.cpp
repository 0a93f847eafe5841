// The walk of the hardware-command queue: which commands of a presentation run, which only free
// their image, which are skipped. No GL here: the walk hands each decision to an execute function
// (renderer.cpp's carries it out with the GL toolkit and flushes what it queued; tests record it).
#include "runtime/display/renderer_commands.h"
#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"

// ================================================================================================
// Global state of the command queue
// ================================================================================================

RecordList* HgcList = nullptr;
int32_t HgcFirst = 0, HgcLast = 0, HgcLastDone = 0, HgcFirstDone = 0;

// ================================================================================================
// Hardware graphics commands
// ================================================================================================

int32_t hgc_action(const HGC& command, bool older, int32_t layer_code, bool first_layer) {
  const int64_t kind = command.command;
  const bool draws = kind == HgcPutImage || kind == HgcMapTriangle2D || kind == HgcMapTriangle3D ||
                     kind == HgcClearDepth;
  if (older) {
    if (kind == HgcFreeImage) return HgcRelease;
    return draws && command.destination > 0 ? HgcRun : HgcSkip;
  }
  if (draws) {
    if ((command.destination > 0 && first_layer) || command.destination == layer_code) return HgcRun;
    return HgcSkip;
  }
  if (kind == HgcFreeImage && first_layer) return HgcRelease;
  return HgcSkip;
}

static HGC* hgc_record(int32_t index) { return static_cast<HGC*>(list_get(HgcList, index)); }

bool hgc_commands_waiting() {
  if (HgcLastDone == 0) return HgcFirst != 0;
  const HGC* last = hgc_record(HgcLastDone);
  return last == nullptr || last->next != 0;  // a lost position is left to the walk to report
}

static void mark_done(HGC* command, int32_t index) {
  command->done = 1;
  HgcLastDone = index;
  if (HgcFirstDone == 0) HgcFirstDone = index;
}

void hgc_walk(int32_t layer_code, int64_t latest, HgcWalkState* walk, HgcExecuteFunction execute) {
  int32_t current;
  const bool first_layer = !walk->walked;
  if (!walk->walked) {
    if (HgcLastDone != 0) {
      HGC* last = hgc_record(HgcLastDone);
      if (last == nullptr) {
        show_alert("Rendering: Last HGC is NULL!");
        current = 0;  // the queue position is lost: skip the walk rather than guess
      } else {
        current = last->next;
      }
    } else {
      current = HgcFirst;
    }
    while (current != 0) {
      HGC* command = hgc_record(current);
      if (command == nullptr || command->order >= latest) break;
      const int32_t action = hgc_action(*command, true, layer_code, true);
      if (action != HgcSkip) execute(command, current, action);
      mark_done(command, current);
      current = command->next;
    }
    walk->stop = current;
  } else {
    current = walk->stop;
  }
  while (current != 0) {
    HGC* command = hgc_record(current);
    if (command == nullptr) {
      show_alert_number(static_cast<int64_t>(static_cast<uint32_t>(latest)));
      HGC* first_done = hgc_record(HgcFirstDone);
      show_alert_number(first_done ? static_cast<int64_t>(static_cast<uint32_t>(first_done->order)) : 0);
      show_alert_number(current);
      show_alert("Renderer: Command does not exist.");
      break;
    }
    if (command->order != latest) break;
    const int32_t action = hgc_action(*command, false, layer_code, first_layer);
    if (action != HgcSkip) execute(command, current, action);
    mark_done(command, current);
    current = command->next;
  }
  walk->walked = true;
}
