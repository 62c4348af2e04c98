"""Laplacians of 2-D and 3-D grids (NumPy and SciPy only, so that the peers'
environment, which has no JAX, imports them too)."""
import scipy.sparse as sp


def laplacian(m, dim, shift=0.0):
    """The (2 dim + 1)-point Laplacian of an m^dim grid plus shift I, COO."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    if dim == 2:
        A = sp.kron(T, eye) + sp.kron(eye, T)
    else:
        A = sp.kron(sp.kron(T, eye), eye) + sp.kron(sp.kron(eye, T), eye) + sp.kron(sp.kron(eye, eye), T)
    return (A + shift * sp.identity(A.shape[0])).tocoo()


def laplacian_2d(m, shift=0.0):
    return laplacian(m, 2, shift)


def laplacian_3d(m, shift=0.0):
    return laplacian(m, 3, shift)
