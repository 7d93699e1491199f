#include "platform/accelerate/vdsp.h"

#include <limits>

namespace platform::accelerate {

// Unit strides get their own loops so that the compiler vectorises them.

void vclr(float* c, Stride ic, Length n) {
    if (ic == 1) {
        for (Length i = 0; i < n; ++i) c[i] = 0.0f;
        return;
    }
    for (Length i = 0; i < n; ++i) c[Stride(i) * ic] = 0.0f;
}

void vcopy(const float* a, Stride ia, float* c, Stride ic, Length n) {
    if (ia == 1 && ic == 1) {
        if (a == c) return;
        for (Length i = 0; i < n; ++i) c[i] = a[i];
        return;
    }
    for (Length i = 0; i < n; ++i) c[Stride(i) * ic] = a[Stride(i) * ia];
}

void vadd(const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n) {
    if (ia == 1 && ib == 1 && ic == 1) {
        for (Length i = 0; i < n; ++i) c[i] = a[i] + b[i];
        return;
    }
    for (Length i = 0; i < n; ++i) c[Stride(i) * ic] = a[Stride(i) * ia] + b[Stride(i) * ib];
}

void vmul(const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n) {
    if (ia == 1 && ib == 1 && ic == 1) {
        for (Length i = 0; i < n; ++i) c[i] = a[i] * b[i];
        return;
    }
    for (Length i = 0; i < n; ++i) c[Stride(i) * ic] = a[Stride(i) * ia] * b[Stride(i) * ib];
}

void vsmul(const float* a, Stride ia, float b, float* c, Stride ic, Length n) {
    if (ia == 1 && ic == 1) {
        for (Length i = 0; i < n; ++i) c[i] = a[i] * b;
        return;
    }
    for (Length i = 0; i < n; ++i) c[Stride(i) * ic] = a[Stride(i) * ia] * b;
}

void vsma(const float* a, Stride ia, float b, const float* c, Stride ic, float* d, Stride id, Length n) {
    if (ia == 1 && ic == 1 && id == 1) {
        for (Length i = 0; i < n; ++i) d[i] = a[i] * b + c[i];
        return;
    }
    for (Length i = 0; i < n; ++i) d[Stride(i) * id] = a[Stride(i) * ia] * b + c[Stride(i) * ic];
}

void vsq(const float* a, Stride ia, float* c, Stride ic, Length n) {
    if (ia == 1 && ic == 1) {
        for (Length i = 0; i < n; ++i) c[i] = a[i] * a[i];
        return;
    }
    for (Length i = 0; i < n; ++i) {
        const float v = a[Stride(i) * ia];
        c[Stride(i) * ic] = v * v;
    }
}

float dotpr(const float* a, Stride ia, const float* b, Stride ib, Length n) {
    float sum = 0.0f;
    for (Length i = 0; i < n; ++i) sum += a[Stride(i) * ia] * b[Stride(i) * ib];
    return sum;
}

float maxv(const float* a, Stride ia, Length n) {
    float best = -std::numeric_limits<float>::infinity();
    for (Length i = 0; i < n; ++i) {
        const float v = a[Stride(i) * ia];
        if (v > best) best = v;
    }
    return best;
}

}  // namespace platform::accelerate
