/*
 * Completes an audio activation on a detached thread. The caller gets an Operation at once. Later
 * the thread stores what `produce` returns in it and calls the handler's ActivateCompleted, which
 * can then read the result through GetActivateResult. The operation and the handler each carry one
 * extra reference for the thread, and the thread gives both back when it ends.
 */
#include "platform/engines/async_activation.h"

#include "platform/engines/com_object.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

class Operation final : public ComObject<IActivateAudioInterfaceAsyncOperation> {
public:
    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult, IUnknown** activated) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Until Complete has run there is no result to report.
        if (!completed_) {
            return static_cast<HRESULT>(0x8000000Eu); // E_ILLEGAL_METHOD_CALL
        }
        *activateResult = outcome_.activateResult;
        *activated = nullptr;
        // The object goes out, with a reference of its own, only when both results succeed;
        // otherwise the caller gets null alongside the HRESULTs.
        if (outcome_.operationResult >= 0 && outcome_.activateResult >= 0 && outcome_.object != nullptr) {
            outcome_.object->AddRef();
            *activated = outcome_.object;
        }
        return outcome_.operationResult;
    }
    void Complete(const ActivationOutcome& outcome)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
        completed_ = true;
    }

private:
    // The stored object is released only when the operation's last reference goes.
    ~Operation() override
    {
        if (outcome_.object != nullptr) {
            outcome_.object->Release();
        }
    }

    std::mutex mutex_;
    bool completed_ = false;
    ActivationOutcome outcome_{S_OK, S_OK, nullptr};
};

} // namespace

void CompleteActivationAsync(IActivateAudioInterfaceCompletionHandler* handler,
                             std::function<ActivationOutcome()> produce, unsigned delayMs,
                             IActivateAudioInterfaceAsyncOperation** operation)
{
    Operation* op = new Operation();
    op->AddRef(); // the completion thread's reference
    *operation = op;

    // The platform needs to call the handler from its own threads, so it asks whether it is agile.
    IUnknown* agile = nullptr;
    // The answer is not used; the reference the query added is given back at once.
    if (handler->QueryInterface(kIidAgileObject, reinterpret_cast<void**>(&agile)) >= 0 && agile != nullptr) {
        agile->Release();
    }
    handler->AddRef();
    // The thread captures raw pointers; the AddRefs above keep both objects alive until its two
    // Releases.
    std::thread([handler, op, produce = std::move(produce), delayMs] {
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        op->Complete(produce());
        handler->ActivateCompleted(op);
        handler->Release();
        op->Release();
    }).detach();
}
