// The upper triangle of the (2 dim + 1)-point Laplacian of an m^dim grid
// plus shift I (dim 2 or 3), as CSC arrays and a CHOLMOD view of them, for
// the bare-library reference programs.
#pragma once
#include <cholmod.h>

#include <vector>

struct BareLaplacian {
  std::vector<int> p, i;
  std::vector<double> x;
  cholmod_sparse A{};

  BareLaplacian(int m, int dim, double shift) {
    const int n = dim == 3 ? m * m * m : m * m;
    p.assign(n + 1, 0);
    for (int col = 0; col < n; ++col) {
      if (dim == 3 && col >= m * m) { i.push_back(col - m * m); x.push_back(-1.0); }
      if ((col / m) % m > 0) { i.push_back(col - m); x.push_back(-1.0); }
      if (col % m > 0) { i.push_back(col - 1); x.push_back(-1.0); }
      i.push_back(col); x.push_back(2.0 * dim + shift);
      p[col + 1] = static_cast<int>(i.size());
    }
    A.nrow = A.ncol = n; A.nzmax = i.size(); A.p = p.data(); A.i = i.data(); A.x = x.data();
    A.stype = 1; A.itype = CHOLMOD_INT; A.xtype = CHOLMOD_REAL; A.dtype = CHOLMOD_DOUBLE; A.sorted = 1; A.packed = 1;
  }
  BareLaplacian(const BareLaplacian&) = delete;  // A points into the arrays
  BareLaplacian& operator=(const BareLaplacian&) = delete;
};
