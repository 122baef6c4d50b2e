// Refusing, when a clip opens, a stream the decoder cannot decode: H.264 whose sequence
// parameter set gives more than 8 bits or chroma other than 4:2:0 (monochrome decodes
// too), and MPEG-2 whose sequence extension gives 4:2:2 or 4:4:4 chroma. The texts are
// the test indexer's, which refuses the same streams when it makes an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "source/source_state.h"

// "the video is H.264 High 4:2:2 (4:2:2, 8 bits); only 8-bit 4:2:0 is decoded." for an
// SPS NAL unit (from its header byte on, emulation prevention bytes still in), or ""
// when it is decodable or too short to tell.
std::string H264FormatRefusal(const uint8_t* nal, size_t size);
// The same for an MPEG-2 sequence extension (from the byte after 00 00 01 B5 on).
std::string Mpeg2FormatRefusal(const uint8_t* extension, size_t size);

// The refusal for the stream the index describes, or "": reads the first SPS (from a
// Matroska track's configuration, else from the stream) or the first sequence
// extension. Moves the stream: the first decode run seeks again before it reads.
std::string StreamFormatRefusal(SourceState* source);
