// The receipt's QR text as an image: libqrencode gives the module matrix, we write the SVG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvitra::web {

// A QR symbol's modules, row by row; true is dark.
struct QrMatrix {
  int width = 0;
  std::vector<bool> dark;
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y * width + x)]; }
};

// Light modules around the symbol that scanners need to find it.
inline constexpr int kQrQuietModules = 4;
// Size of one module in the SVG's own width and height; it scales freely.
inline constexpr int kQrModulePixels = 4;

// `digits` encoded in numeric mode (the QR text is all digits: 3.3 bits a digit) at error
// correction level M, the smallest version that holds it.
Result<QrMatrix> EncodeNumericQr(std::string_view digits);

// One path of dark runs per row on a white square with the quiet zone.
std::string DrawQrSvg(const QrMatrix& matrix);

}  // namespace kvitra::web
