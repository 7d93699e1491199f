#pragma once

// Vector operations in the manner of vDSP: every vector is a pointer, a
// stride in elements and a shared length. Element i of a vector (a, ia) is
// a[i * ia], also for negative strides (the pointer names element 0).
// Overlapping input and output are allowed only when they are the same
// vector with the same stride (in-place).

#include <cstddef>

namespace platform::accelerate {

using Stride = std::ptrdiff_t;
using Length = std::size_t;

// c[i] = 0
void vclr(float* c, Stride ic, Length n);
// c[i] = a[i]; the strided single-precision copy.
void vcopy(const float* a, Stride ia, float* c, Stride ic, Length n);
// c[i] = a[i] + b[i]
void vadd(const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n);
// c[i] = a[i] * b[i]
void vmul(const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n);
// c[i] = a[i] * b
void vsmul(const float* a, Stride ia, float b, float* c, Stride ic, Length n);
// d[i] = a[i] * b + c[i]
void vsma(const float* a, Stride ia, float b, const float* c, Stride ic, float* d, Stride id, Length n);
// c[i] = a[i] * a[i]
void vsq(const float* a, Stride ia, float* c, Stride ic, Length n);
// sum of a[i] * b[i]; 0 for n = 0.
float dotpr(const float* a, Stride ia, const float* b, Stride ib, Length n);
// Largest a[i]; -infinity for n = 0, as vDSP_maxv.
float maxv(const float* a, Stride ia, Length n);

}  // namespace platform::accelerate
