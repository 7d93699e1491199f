#include "platform/accelerate/blas.h"

#include <cblas.h>

namespace platform::accelerate {

namespace {
CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }
}  // namespace

void sgemm(Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, toCblas(transA), toCblas(transB), m, n, k, alpha, a, lda, b, ldb, beta,
                c, ldc);
}

void sgemv(Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           int incx, float beta, float* y, int incy) {
    cblas_sgemv(CblasRowMajor, toCblas(transA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

}  // namespace platform::accelerate
