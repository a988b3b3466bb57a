#include "display/waterfall.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include "analysis/extended.h"

namespace vorblin {

// 256 / log10(512) = 94.4903991..., stored as the nearest float. Written as a
// literal so that it is constant-initialised (no static-order dependence).
const float LevelScale = 94.4904022f;

namespace {

// The level is round(log10(m·s + 0.001) × LevelScale), with the product, the
// sum, the logarithm and the scaling at 64 bits, clamped to 0..255. It only
// grows with the product m·s, which is exact in double, so level j is
// reached exactly when m·s is at least the j-th entry below: the least double
// product whose 64-bit computation rounds to j or more. Counting thresholds
// gives the same level on every platform and needs no logarithm per bin.
constexpr double kLevelThresholds[255] = {
    0x1.02e1da9b25758p+0, 0x1.09464cda67a66p+0, 0x1.0fd31d2f3a24ap+0, 0x1.16894a84e339ap+0, 0x1.1d69da10768ccp+0,
    0x1.2475d7788af7ap+0, 0x1.2bae54fdeb1e7p+0, 0x1.33146ba546fd6p+0, 0x1.3aa93b61ecc0dp+0, 0x1.426deb418f66cp+0,
    0x1.4a63a99921d21p+0, 0x1.528bac32cd21p+0,  0x1.5ae7307d0942ep+0, 0x1.63777bbadef77p+0, 0x1.6c3ddb355a8c4p+0,
    0x1.753ba46e36de6p+0, 0x1.7e723553c852ap+0, 0x1.87e2f4762faap+0,  0x1.918f513ddcc89p+0, 0x1.9b78c42369b7cp+0,
    0x1.a5a0cee8d6629p+0, 0x1.b008fcd42dbe9p+0, 0x1.bab2e2eb9d4ccp+0, 0x1.c5a020330813dp+0, 0x1.d0d25deb1e71cp+0,
    0x1.dc4b4fd2045abp+0, 0x1.e80cb4658fda5p+0, 0x1.f418552729e95p+0, 0x1.00380370adf45p+1, 0x1.068ad4f78a2adp+1,
    0x1.0d05954256c67p+1, 0x1.13a9407d60daap+1, 0x1.1a76d90d6b99fp+1, 0x1.216f67b6f8a86p+1, 0x1.2893fbc6887f4p+1,
    0x1.2fe5ab39d9002p+1, 0x1.376592ea287d8p+1, 0x1.3f14d6b783a47p+1, 0x1.46f4a1b524ddfp+1, 0x1.4f062656ebe57p+1,
    0x1.574a9e9ff47fep+1, 0x1.5fc34c5253664p+1, 0x1.6871792000a7cp+1, 0x1.715676dcf6f17p+1, 0x1.7a739fb28f5b1p+1,
    0x1.83ca565421881p+1, 0x1.8d5c0634f01bdp+1, 0x1.972a23bf69b4bp+1, 0x1.a1362c8dc6d45p+1, 0x1.ab81a7a40d4f8p+1,
    0x1.b60e25ab82192p+1, 0x1.c0dd412f926fdp+1, 0x1.cbf09edc3db2fp+1, 0x1.d749edbe09599p+1, 0x1.e2eae78388c7p+1,
    0x1.eed550c082f0cp+1, 0x1.fb0af932c00d4p+1, 0x1.03c6de0444dfdp+2, 0x1.0a2fc014743c7p+2, 0x1.10c11c3ed4852p+2,
    0x1.177bf21f9ad4cp+2, 0x1.1e6147a126f6ap+2, 0x1.25722923d4cbp+2,  0x1.2cafa9a6c91d4p+2, 0x1.341ae2f1c0218p+2,
    0x1.3bb4f5bfe3f36p+2, 0x1.437f09ebb19a8p+2, 0x1.4b7a4e9bf33f5p+2, 0x1.53a7fa71d6684p+2, 0x1.5c094bb8254p+2,
    0x1.649f8893aa12dp+2, 0x1.6d6bff34c45fp+2,  0x1.7670060a37005p+2, 0x1.7facfbf537321p+2, 0x1.8924487ec44f7p+2,
    0x1.92d75c0e50706p+2, 0x1.9cc7b021c2305p+2, 0x1.a6f6c786d823cp+2, 0x1.b1662e95f6b5cp+2, 0x1.bc177b6e695dap+2,
    0x1.c70c4e3420569p+2, 0x1.d246514ef43bp+2,  0x1.ddc739ab79235p+2, 0x1.e990c6fd6b215p+2, 0x1.f5a4c403be326p+2,
    0x1.010283672e00dp+3, 0x1.0759b882cd094p+3, 0x1.0dd8f819b999fp+3, 0x1.14813f0747adp+3,  0x1.1b53906392a57p+3,
    0x1.2250f5aae0e51p+3, 0x1.297a7ee600204p+3, 0x1.30d142d3a091cp+3, 0x1.38565f12b558p+3,  0x1.400af84de06ddp+3,
    0x1.47f03a67f0d78p+3, 0x1.500758a979c89p+3, 0x1.58518def89b05p+3, 0x1.60d01cdb88473p+3, 0x1.6984500442e3dp+3,
    0x1.726f7a282e8dp+3,  0x1.7b92f660e76bfp+3, 0x1.84f02857f573ap+3, 0x1.8e887c7cde43p+3,  0x1.985d683c8c793p+3,
    0x1.a2706a3a14e9bp+3, 0x1.acc30a88e2509p+3, 0x1.b756dae8505f5p+3, 0x1.c22d7700bf31ap+3, 0x1.cd4884a22874p+3,
    0x1.d8a9b4043fbe4p+3, 0x1.e452c00827e36p+3, 0x1.f0456e7bc7331p+3, 0x1.fc83905ec4e8ep+3, 0x1.048781149d23ap+4,
    0x1.0af4d60a110e4p+4, 0x1.118ac131c8dacp+4, 0x1.184a42d963432p+4, 0x1.1f3461a10a0c9p+4, 0x1.264a2aa35f0dfp+4,
    0x1.2d8cb19e65582p+4, 0x1.34fd111d6cb7ap+4, 0x1.3c9c6aa405ef8p+4, 0x1.446be6da06344p+4, 0x1.4c6cb5b8a099p+4,
    0x1.54a00eb89c496p+4, 0x1.5d073101ae96cp+4, 0x1.65a3639b000b4p+4, 0x1.6e75f59ce3e41p+4, 0x1.77803e63c9805p+4,
    0x1.80c39dc46f851p+4, 0x1.8a417c4160a3cp+4, 0x1.93fb4b41c226dp+4, 0x1.9df285497c982p+4, 0x1.a828ae32c70b9p+4,
    0x1.b29f53691dccdp+4, 0x1.bd580c25ad676p+4, 0x1.c85479ad3b38bp+4, 0x1.d396478f94f45p+4, 0x1.df1f2be890c0dp+4,
    0x1.eaf0e7a2a7cdep+4, 0x1.f70d46bb3583ep+4, 0x1.01bb104432d6dp+5, 0x1.0816ac006e1e7p+5, 0x1.0e9a6e0290c7fp+5,
    0x1.154753d56f2fbp+5, 0x1.1c1e6144f9636p+5, 0x1.2320a085ba0f5p+5, 0x1.2a4f225d4ed5p+5,  0x1.31aafe4be0339p+5,
    0x1.393552b69f4ecp+5, 0x1.40ef4513500a8p+5, 0x1.48da0214e61a1p+5, 0x1.50f6bdd93bca7p+5, 0x1.5946b417e97bp+5,
    0x1.61cb285244e47p+5, 0x1.6a8566048f78cp+5, 0x1.7376c0d85b574p+5, 0x1.7ca094d82e7cep+5, 0x1.860446a46c0c2p+5,
    0x1.8fa343a98bb5ep+5, 0x1.997f0257a7825p+5, 0x1.a399025b686c5p+5, 0x1.adf2ccd85a752p+5, 0x1.b88df4a4b110bp+5,
    0x1.c36c168684fe6p+5, 0x1.ce8ed97294df3p+5, 0x1.d9f7eecc9212fp+5, 0x1.e5a912a903a34p+5, 0x1.f1a40c10c93fep+5,
    0x1.fdeaad464890bp+5, 0x1.053f6a0627b0cp+6, 0x1.0bb134f75ab69p+6, 0x1.124bb246646a7p+6, 0x1.190fe2f2c848ep+6,
    0x1.1ffece52f83d6p+6, 0x1.2719823c5d5f6p+6, 0x1.2e61132c5d7f3p+6, 0x1.35d69c7263c0ap+6, 0x1.3d7b405af2a5ap+6,
    0x1.4550285bc616p+6,  0x1.4d5685410c19fp+6, 0x1.558f8f5bbb26ep+6, 0x1.5dfc86b10d0a1p+6, 0x1.669eb32b25a97p+6,
    0x1.6f7764caecfefp+6, 0x1.7887f3db23e41p+6, 0x1.81d1c124bb6fap+6, 0x1.8b56362476dd4p+6, 0x1.9516c541e0238p+6,
    0x1.9f14ea0797951p+6, 0x1.a952295d071bdp+6, 0x1.b3d011c181d36p+6, 0x1.be903b88d900fp+6, 0x1.c99449196f9c9p+6,
    0x1.d4dde72bd5ddcp+6, 0x1.e06ecd0bf6752p+6, 0x1.ec48bcdbdf5d3p+6, 0x1.f86d83d830685p+6, 0x1.026f7d4f1cf9dp+7,
    0x1.08cf82b9eb33fp+7, 0x1.0f57ca4884ba5p+7, 0x1.16095235b81bp+7,  0x1.1ce51f01c6dfap+7, 0x1.23ec3b99ffe3dp+7,
    0x1.2b1fb98153c31p+7, 0x1.3280b0f9e9894p+7, 0x1.3a10412fb9f78p+7, 0x1.41cf906437d85p+7, 0x1.49bfcc1b0c058p+7,
    0x1.51e22947ebed2p+7, 0x1.5a37e47d918d8p+7, 0x1.62c2421ddc0c2p+7, 0x1.6b828e8b20385p+7, 0x1.747a1e5ab0799p+7,
    0x1.7daa4e88a3d7p+7,  0x1.871484ace3f8ap+7, 0x1.90ba2f318a317p+7, 0x1.9a9cc58a93d7bp+7, 0x1.a4bdc86ef6623p+7,
    0x1.af1ec2131bf8ap+7, 0x1.b9c14664d15aep+7, 0x1.c4a6f348ae3bcp+7, 0x1.cfd170d901653p+7, 0x1.db4271a64a365p+7,
    0x1.e6fbb2f949497p+7, 0x1.f2fefd16b24c3p+7, 0x1.ff4e23848955p+7,  0x1.05f582a89b20cp+8, 0x1.0c6bc6ae2c75cp+8,
    0x1.130ad950b4a3fp+8, 0x1.19d3bc4217633p+8, 0x1.20c7778f8d49dp+8, 0x1.27e719c9c852ep+8, 0x1.2f33b82e15e47p+8,
    0x1.36ae6ed084964p+8, 0x1.3e5860c71421cp+8, 0x1.4632b855f60b2p+8, 0x1.4e3ea71ce5bf5p+8, 0x1.567d66459f09cp+8,
    0x1.5ef036b379f3dp+8, 0x1.679861343349ep+8, 0x1.707736b1e930ap+8, 0x1.798e106653649p+8, 0x1.82de500f3eec7p+8,
    0x1.8c6960245539fp+8, 0x1.9630b40e36e48p+8, 0x1.a035c85ef2602p+8, 0x1.aa7a230bdf44bp+8, 0x1.b4ff53a8e6f21p+8,
    0x1.bfc6f3a543939p+8, 0x1.cad2a689bec03p+8, 0x1.d6241a38792c3p+8, 0x1.e1bd072e45207p+8, 0x1.ed9f30c59da5p+8,
};

// Products below this make m·s + 0.001 negative: the logarithm is invalid.
constexpr double kLevelDomainStart = -0x1.0624dd2f1a9fbp-10;

}  // namespace

double LevelThreshold(int level) {
  if (level == 0) return kLevelDomainStart;
  if (level < 1 || level > 255) throw std::out_of_range("LevelThreshold: level outside 0..255");
  return kLevelThresholds[level - 1];
}

int SpectrogramLevel(float m, float s) {
  const double product = static_cast<double>(m) * s;  // exact
  // NaN, an infinite product and a negative sum have no finite logarithm.
  if (!(product >= kLevelDomainStart) || std::isinf(product)) throw Error(kInvalidOperation);
  return static_cast<int>(std::upper_bound(std::begin(kLevelThresholds), std::end(kLevelThresholds), product) -
                          std::begin(kLevelThresholds));
}

int GridColumn(int i, uint32_t SampleRate) {
  if (SampleRate == 0) return -1;
  const std::int64_t product = std::int64_t{512000} * i;  // exact
  const std::int64_t x = roundToInt64(static_cast<long double>(product) / SampleRate);
  // Far right of any image when the rate is tiny; keep it an int.
  return static_cast<int>(std::min<std::int64_t>(x, INT32_MAX));
}

void BrightenPixel(Surface& image, int x, int y) {
  const Colour c = image.pixel(x, y);
  auto channel = [](Colour v) {
    float f = static_cast<float>(v & 0xFF) + 128.0f;
    if (f > 255.0f) f = 255.0f;
    return static_cast<Colour>(f);
  };
  const Colour r = channel(c), g = channel(c >> 8), b = channel(c >> 16);
  image.setPixel(x, y, b * 65536 + g * 256 + r);
}

void ClearSpectrogram(Surface& image) {
  image.setBrushColour(kBlack);
  image.setBrushStyle(BrushStyle::Solid);
  image.rectangle(0, 0, image.width(), image.height());
}

void DrawGrid(Surface& image, uint32_t SampleRate) {
  for (int i = 0; i < kGridLines; ++i) {
    if (SampleRate != 0) {
      const int x = GridColumn(i, SampleRate);
      // Row height lies outside and changes nothing, as every row past it.
      for (int y = 0; y <= image.height(); ++y) BrightenPixel(image, x, y);
    }
    image.setFontColour(kWhite);
  }
}

void SetCursorPen(Surface& image) {
  image.setPenStyle(PenStyle::Solid);
  image.setPenWidth(1);
  image.setPenColour(kWhite);
}

void PaintRow(Surface& image, int y, const MagnitudeArray& Magnitude, float Sensitivity,
              const ColourTable& ColorTable) {
  // Bin k lands in columns 2k - 1 and 2k; the bins beyond the image's width
  // would only be clipped, so their levels are not worked out.
  const int lastBin = std::min(kMagnitudeCount, image.width() / 2);
  for (int k = 1; k <= lastBin; ++k) {
    const Colour c = ColorTable[static_cast<std::size_t>(SpectrogramLevel(Magnitude[k - 1], Sensitivity))];
    image.setPixel(2 * k - 1, y, c);
    image.setPixel(2 * k, y, c);
  }
}

void BrightenGridRow(Surface& image, int y, uint32_t SampleRate) {
  if (SampleRate == 0) return;  // no grid columns at rate 0
  for (int i = 0; i < kGridLines; ++i) BrightenPixel(image, GridColumn(i, SampleRate), y);
}

void AddRow(Surface& image, int32_t& WriteRow, const MagnitudeArray& Magnitude, float Sensitivity, uint32_t SampleRate,
            const ColourTable& ColorTable) {
  PaintRow(image, WriteRow, Magnitude, Sensitivity, ColorTable);
  BrightenGridRow(image, WriteRow, SampleRate);
  // Rows 0 .. height: the step that paints row `height` (outside) shows
  // nothing, and the next one starts again at the top.
  WriteRow = WriteRow >= image.height() ? 0 : WriteRow + 1;
  image.moveTo(0, WriteRow);
  image.lineTo(image.width(), WriteRow);
}

void DrawColonyLabel(Surface& image, const QString& ColonyLabel) {
  // The trailing spaces paint the cell colour over what a longer label left.
  const QString text = ColonyLabel + QString(53, QLatin1Char(' '));
  image.textOut(image.width() - 100, image.height() - 14, text);
}

}  // namespace vorblin
