/*
 * Hooks fill a fixed array of atomic slots from the front and are never removed, so registering
 * needs no lock and telling can stop at the first empty slot.
 */
#include "platform/duilib/driver_hook.h"

#include <atomic>

namespace DuiLib {

namespace {

constexpr int kSlots = 4;
// Constant-initialised, so a hook registered from another static initialiser stays.
constinit std::atomic<DriverHook> hooks[kSlots] = {};

}  // namespace

void RegisterDriverHook(DriverHook hook) {
    for (auto& slot : hooks) {
        DriverHook empty = nullptr;
        // A failed exchange loads the slot's hook into `empty`, so registering the same hook twice
        // adds nothing.
        if (slot.compare_exchange_strong(empty, hook) || empty == hook) return;
    }
}

void TellDriver(DriverMoment moment, void* subject, const char* text) {
    for (auto& slot : hooks) {
        DriverHook hook = slot.load(std::memory_order_acquire);
        if (hook == nullptr) return;
        hook(moment, subject, text);
    }
}

}  // namespace DuiLib
