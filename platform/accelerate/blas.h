#pragma once

// Single-precision matrix products in the manner of cblas_sgemm/sgemv,
// row-major only (every caller lays out matrices row by row). Leading
// dimensions are in elements. Backed by OpenBLAS.

#include <cstddef>

namespace platform::accelerate {

enum class Transpose { no, yes };

// C (m x n) = alpha * op(A) * op(B) + beta * C, with op(A) m x k and op(B) k x n.
void sgemm(Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc);

// y = alpha * op(A) * x + beta * y, A stored as m rows of n.
void sgemv(Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           int incx, float beta, float* y, int incy);

}  // namespace platform::accelerate
