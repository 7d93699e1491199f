#pragma once

// Complex discrete Fourier transform on split (planar) data, in the manner
// of vDSP_DFT_zop: unscaled in both directions, forward uses exp(-2 pi i jk/n).
// Backed by FFTW single precision.

#include <cstddef>
#include <memory>

namespace platform::accelerate {

enum class DFTDirection { forward, inverse };

class DFTSetup {
public:
    // Lengths f * 2^k with f in {1, 3, 5, 15} and k >= 3, as the platform
    // DFT accepts; any other length gives nullptr, so callers keep the same
    // fallback they have for a refused setup.
    static std::unique_ptr<DFTSetup> create(std::size_t length, DFTDirection direction);
    static bool isSupportedLength(std::size_t length) noexcept;

    ~DFTSetup();
    DFTSetup(const DFTSetup&) = delete;
    DFTSetup& operator=(const DFTSetup&) = delete;

    std::size_t length() const noexcept { return length_; }
    DFTDirection direction() const noexcept { return direction_; }

    // Reads length values from each input and writes length values to each
    // output. Inputs and outputs may be the same arrays (in place). Safe to
    // call from several threads at once with different buffers. Partly
    // overlapping buffers are fine too.
    void execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const;

private:
    struct Plan;
    DFTSetup(std::size_t length, DFTDirection direction, std::unique_ptr<Plan> plan);

    std::size_t length_;
    DFTDirection direction_;
    std::unique_ptr<Plan> plan_;
};

}  // namespace platform::accelerate
