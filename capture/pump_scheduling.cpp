/*
 * Registers the calling thread with the multimedia class scheduler through functions looked up at
 * run time, and takes the registration back; a missing library or function, or a refused
 * registration, gives the all-null registration, which ending ignores.
 */
#include "capture/pump_scheduling.h"

#include "capture/system_library.h"

PumpThreadTask BeginPumpThreadTask()
{
    const PumpThreadTask none = {nullptr, nullptr};
    const HMODULE avrt = LoadSystemLibrary(kSchedulerLibraryName);
    if (avrt == nullptr) {
        return none;
    }
    const auto setCharacteristics = LookUp<AvSetMmThreadCharacteristicsFn>(avrt, "AvSetMmThreadCharacteristicsW");
    const auto revert = LookUp<AvRevertMmThreadCharacteristicsFn>(avrt, "AvRevertMmThreadCharacteristics");
    if (setCharacteristics == nullptr || revert == nullptr) {
        return none;
    }
    DWORD taskIndex = 0;
    const HANDLE task = setCharacteristics(kPumpTaskClass, &taskIndex);
    if (task == nullptr) {
        return none;
    }
    return PumpThreadTask{task, revert};
}

void EndPumpThreadTask(const PumpThreadTask& registration)
{
    // Checking the task alone is enough: Begin returns a non-null task only together with a found
    // revert function.
    if (registration.task != nullptr) {
        registration.revert(registration.task);
    }
}
