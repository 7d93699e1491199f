#include "platform/accelerate/dft.h"

#include <fftw3.h>

#include <complex>
#include <mutex>
#include <vector>

namespace platform::accelerate {

namespace {
// FFTW's planner is not thread-safe; execution of a finished plan is.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

// FFTW's split-array plans bake the distance between the real and the
// imaginary array into the plan, so they cannot run on arbitrary caller
// buffers. We plan an in-place interleaved transform instead and move the
// data through a per-thread buffer.
struct DFTSetup::Plan {
    fftwf_plan plan = nullptr;
};

bool DFTSetup::isSupportedLength(std::size_t length) noexcept {
    if (length == 0) return false;
    std::size_t twos = 0;
    while (length % 2 == 0) {
        length /= 2;
        ++twos;
    }
    return twos >= 3 && (length == 1 || length == 3 || length == 5 || length == 15);
}

std::unique_ptr<DFTSetup> DFTSetup::create(std::size_t length, DFTDirection direction) {
    if (!isSupportedLength(length)) return nullptr;
    auto plan = std::make_unique<Plan>();
    {
        std::lock_guard lock(plannerMutex());
        auto* scratch = fftwf_alloc_complex(length);
        if (scratch == nullptr) return nullptr;
        // FFTW_ESTIMATE leaves the array alone; UNALIGNED lets execute()
        // run on a buffer of any alignment.
        plan->plan = fftwf_plan_dft_1d(static_cast<int>(length), scratch, scratch,
                                       direction == DFTDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                       FFTW_ESTIMATE | FFTW_UNALIGNED);
        fftwf_free(scratch);
    }
    if (plan->plan == nullptr) return nullptr;
    return std::unique_ptr<DFTSetup>(new DFTSetup(length, direction, std::move(plan)));
}

DFTSetup::DFTSetup(std::size_t length, DFTDirection direction, std::unique_ptr<Plan> plan)
    : length_(length), direction_(direction), plan_(std::move(plan)) {}

DFTSetup::~DFTSetup() {
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(plan_->plan);
}

void DFTSetup::execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const {
    thread_local std::vector<std::complex<float>> buffer;
    if (buffer.size() < length_) buffer.resize(length_);
    for (std::size_t i = 0; i < length_; ++i) buffer[i] = {realIn[i], imagIn[i]};
    auto* data = reinterpret_cast<fftwf_complex*>(buffer.data());
    fftwf_execute_dft(plan_->plan, data, data);
    for (std::size_t i = 0; i < length_; ++i) {
        realOut[i] = buffer[i].real();
        imagOut[i] = buffer[i].imag();
    }
}

}  // namespace platform::accelerate
