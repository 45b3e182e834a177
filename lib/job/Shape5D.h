#pragma once
// The shape of a step's compute block: up to five dimensions (A to E), each
// with its connectivity.
#include <array>
#include <cstddef>

enum WzConnectivity : int { WZ3_TORUS = 0, WZ3_MESH = 1 };

class Shape5D {
public:
    Shape5D() = default;
    Shape5D(int a, int b, int c, int d) { setABCD(a, b, c, d); }

    void setABCD(int a, int b, int c, int d) { dims = {a, b, c, d, dims[4]}; }
    void setABCDE(int a, int b, int c, int d, int e) { dims = {a, b, c, d, e}; }
    void setConnABCD(int a, int b, int c, int d) { conn = {a, b, c, d, conn[4]}; }
    int dim(int i) const { return i >= 0 && i < 5 ? dims[static_cast<size_t>(i)] : 0; }
    int connectivity(int i) const { return i >= 0 && i < 5 ? conn[static_cast<size_t>(i)] : 0; }

private:
    std::array<int, 5> dims{0, 0, 0, 0, 0};
    std::array<int, 5> conn{WZ3_MESH, WZ3_MESH, WZ3_MESH, WZ3_MESH, WZ3_MESH};
};

// Parses "AxBxCxD" or "AxBxCxDxE": each dimension a whole number of at most
// six digits, optionally followed by "t" (torus) or "m" (mesh, the
// default) for its connectivity. The count of dimensions (4 or 5) with
// dims and conn filled, or -1 for any other text.
int parseDimension(const char* text, int dims[5], int conn[5]);
