// JPEG tiles for viewer tests and benchmarks: encoded with TurboJPEG as the host does, and
// decoded the plain way to know what a painted tile must look like.
#pragma once

#include <cstdint>
#include <span>

#include "base/strings.h"

namespace tovi::viewer::testing {

// A w x h RGBA picture with a pattern that depends on `seed`.
base::Bytes Pattern(int w, int h, std::uint32_t seed);
// Baseline JPEG of an RGBA picture (rows 4 * w bytes apart), 4:2:0, at `quality`.
base::Bytes EncodeJPEG(std::span<const std::uint8_t> rgba, int w, int h, int quality);
// The RGBA pixels TurboJPEG decodes from `jpeg` (4 * w bytes a row); empty on failure.
base::Bytes DecodeJPEG(std::span<const std::uint8_t> jpeg, int& w, int& h);

}  // namespace tovi::viewer::testing
