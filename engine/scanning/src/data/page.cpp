// Page and metadata payload decoding. A payload decodes to exactly its declared length or
// not at all: a damaged LZMA stream fails the page instead of leaving zero bytes behind.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>

#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"

namespace Umbrane::Data {
namespace {

namespace F = Format;

// The properties byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc.
constexpr uint8_t kMaxPropertiesByte = 9 * 5 * 5 - 1;

std::optional<std::vector<uint8_t>> DecodeLzma(std::span<const uint8_t> payload,
                                               size_t unpacked_length) {
    if (payload.size() < F::kLzmaPropsSize || payload[0] > kMaxPropertiesByte) return std::nullopt;
    std::vector<uint8_t> out(unpacked_length);
    if (unpacked_length == 0) return out;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, payload.data(), F::kLzmaPropsSize) != LZMA_OK)
        return std::nullopt;
    // The dictionary never needs to exceed the output; a file cannot make us reserve more.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    options->dict_size =
        std::clamp<uint32_t>(options->dict_size, LZMA_DICT_SIZE_MIN,
                             std::max<uint32_t>(LZMA_DICT_SIZE_MIN, unpacked_length));

    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    std::free(filters[0].options);
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        return std::nullopt;
    }
    stream.next_in = payload.data() + F::kLzmaPropsSize;
    stream.avail_in = payload.size() - F::kLzmaPropsSize;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    ret = lzma_code(&stream, LZMA_FINISH);
    bool complete = stream.avail_out == 0 && (ret == LZMA_OK || ret == LZMA_STREAM_END);
    lzma_end(&stream);
    if (!complete) return std::nullopt;
    return out;
}

}  // namespace

std::span<const uint8_t> Page::Item(size_t j) const {
    size_t base = 2 * offsets.size();
    return std::span<const uint8_t>(data).subspan(base + offsets[j], offsets[j + 1] - offsets[j]);
}

std::optional<std::vector<uint8_t>> DecodePayload(uint8_t method, std::span<const uint8_t> payload,
                                                  size_t unpacked_length) {
    switch (method) {
        case F::kMethodStored:
            if (unpacked_length > payload.size()) return std::nullopt;
            return std::vector<uint8_t>(payload.begin(), payload.begin() + unpacked_length);
        case F::kMethodLzma:
            return DecodeLzma(payload, unpacked_length);
        default:
            return std::nullopt;
    }
}

std::optional<Page> DecodePage(std::span<const uint8_t> page_bytes) {
    ByteCursor cursor(page_bytes);
    auto length = cursor.Fixed(2), tail = cursor.Fixed(2), count = cursor.Fixed(2),
         method = cursor.Fixed(1);
    if (!method || *tail > cursor.Remaining()) return std::nullopt;

    Page page;
    page.method = static_cast<uint8_t>(*method);
    page.unpacked_length = *length;
    page.tail = *tail;
    auto payload = page_bytes.subspan(F::kPageHeaderSize, cursor.Remaining() - *tail);
    auto data = DecodePayload(page.method, payload, *length);
    if (!data) return std::nullopt;
    page.data = std::move(*data);

    size_t base = 2 * (*count + 1);
    if (base > page.data.size()) return std::nullopt;
    page.offsets.resize(*count + 1);
    uint16_t previous = 0;
    for (size_t j = 0; j <= *count; ++j) {
        uint16_t at = static_cast<uint16_t>(LoadLE(page.data.data() + 2 * j, 2));
        if (at < previous || at > page.data.size() - base) return std::nullopt;
        page.offsets[j] = previous = at;
    }
    return page;
}

}  // namespace Umbrane::Data
