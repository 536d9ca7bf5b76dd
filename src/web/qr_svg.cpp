/*
 * Encodes a digit string with libqrencode and draws the result as SVG text. EncodeNumericQr copies
 * the module colours into a QrMatrix, so the library's objects are freed before it returns, on
 * failures too. DrawQrSvg needs only that matrix and adds the quiet zone itself.
 */
#include "web/qr_svg.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

namespace kvitra::web {
namespace {

struct InputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};
struct CodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Reads errno, so it must be called right after the failing library call, before anything else can
// change it.
std::string EncodeError(std::string_view step) {
  return fmt::format("the QR code cannot be drawn: {} failed ({})", step, std::strerror(errno));
}

}  // namespace

Result<QrMatrix> EncodeNumericQr(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail("the QR code cannot be drawn: the QR text is not all digits");
  // Version 0 lets the library choose the symbol size.
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return Fail(EncodeError("QRinput_new2"));
  if (QRinput_append(input.get(), QR_MODE_NUM, static_cast<int>(digits.size()),
                     reinterpret_cast<const unsigned char*>(digits.data())) != 0)
    return Fail(EncodeError("QRinput_append"));
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) return Fail(EncodeError("QRcode_encodeInput"));
  QrMatrix matrix;
  matrix.width = code->width;
  matrix.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // Bit 0 of each byte is the module's colour; the others say what part of the symbol it is.
  for (size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::string DrawQrSvg(const QrMatrix& m) {
  // The quiet zone is added on both sides: a width of 21 gives 21 + 2 * 4 = 29 units, drawn 29 * 4
  // = 116 pixels wide.
  const int size = m.width + 2 * kQrQuietModules;
  std::string out = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {1} {1}" )"
      R"(shape-rendering="crispEdges"><rect width="{1}" height="{1}" fill="#fff"/>)"
      R"(<path fill="#000" d=")",
      size * kQrModulePixels, size);
  auto to = std::back_inserter(out);
  for (int y = 0; y < m.width; ++y) {
    // No step in the loop header, because the body moves x past either one light module or a whole
    // dark run.
    for (int x = 0; x < m.width;) {
      if (!m.Dark(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < m.width && m.Dark(x, y)) ++x;
      // Draws the run as a closed rectangle one unit high: dark modules 2 to 4 of row 0 give start
      // 2 and x 5, written as "M6 4h3v1h-3z".
      fmt::format_to(to, "M{} {}h{}v1h-{}z", start + kQrQuietModules, y + kQrQuietModules,
                     x - start, x - start);
    }
  }
  out += "\"/></svg>\n";
  return out;
}

}  // namespace kvitra::web
