#include "tests/speechkit/diarizer/nemotron3_fixture.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

#include "tests/platform/coreml/model_fixture.h"

namespace sondrel::test {

namespace fs = std::filesystem;

std::vector<float> synthesizeTones(const std::vector<ToneSpan>& spans) {
    std::vector<float> samples;
    for (const auto& span : spans) {
        const auto begin = std::size_t(std::llround(span.startSeconds * 16000));
        const auto end = std::size_t(std::llround(span.endSeconds * 16000));
        if (samples.size() < end) samples.resize(end, 0.0f);
        for (std::size_t i = begin; i < end; ++i)
            samples[i] = span.frequency > 0 ? float(0.5 * std::sin(2 * std::numbers::pi * span.frequency * double(i) / 16000))
                                            : 0.0f;
    }
    return samples;
}

fs::path writeNemotron3Fixture(const fs::path& folder, Nemotron3FixtureVariant variant) {
    // dtype codes: 3 int32, 6 float32.
    const std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = inputs["chunk"].float().reshape(1056, 128)
    length = int(inputs["chunk_lengths"].reshape(-1)[0])
    offset = int(inputs["spkcache_lengths"].reshape(-1)[0]) + int(inputs["fifo_lengths"].reshape(-1)[0])
    low = torch.amax(chunk[:, 0:64], 1)
    high = torch.amax(chunk[:, 64:128], 1)
    active = torch.sigmoid((torch.maximum(low, high) + 4.0) * 2.0)
    frames = torch.zeros([1056, 8], dtype=6)
    frames[:, 0] = torch.sigmoid((low - high - 2.0) * 2.0) * active
    frames[:, 1] = torch.sigmoid((high - low - 2.0) * 2.0) * active
    valid = (torch.arange(1056) < length).to(6).reshape(1056, 1)
    frames = frames * valid
    hires = torch.zeros([1, 3488, 8], dtype=6)
    hires[0, offset * 8:offset * 8 + 1056, :] = frames
    preds = torch.zeros([1, 436, 8], dtype=6)
    preds[0, offset:offset + 132, :] = frames.reshape(132, 8, 8).mean(1)
    embeddings = chunk.reshape(132, 1024)[:, 0:512].reshape(1, 132, 512)
    out = {"speaker_preds": preds.half(), "speaker_preds_10ms": hires.half(),
           "chunk_pre_encode_embs": embeddings.half(),
           "chunk_pre_encode_lengths": torch.full([1], (length + 7) // 8, dtype=3)}
    EXTRA
    return out
)";
    std::string forward = source;
    if (variant == Nemotron3FixtureVariant::predictionNeverEnds) {
        const auto body = forward.find("    chunk = ");
        forward.insert(body, "    spin = inputs[\"chunk_lengths\"].float() * 0.0\n    for i in range(2000000000):\n        spin = spin + 0.0\n");
    }
    const auto at = forward.find("EXTRA");
    forward.replace(at, 5, variant == Nemotron3FixtureVariant::extraOutput ? "out[\"debug\"] = preds" : "");
    std::string description = R"({
  "inputs": [
    {"name": "chunk", "type": "CHUNKTYPE", "shape": [1, 1056, 128]},
    {"name": "chunk_lengths", "type": "int32", "shape": [1]},
    {"name": "spkcache", "type": "float16", "shape": [1, 264, 512]},
    {"name": "spkcache_lengths", "type": "int32", "shape": [1]},
    {"name": "fifo", "type": "float16", "shape": [1, 40, 512]},
    {"name": "fifo_lengths", "type": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "speaker_preds", "type": "float16", "shape": [1, 436, 8]},
    {"name": "speaker_preds_10ms", "type": "float16", "shape": [1, 3488, 8]},
    {"name": "chunk_pre_encode_embs", "type": "float16", "shape": [1, 132, 512]},
    {"name": "chunk_pre_encode_lengths", "type": "int32", "shape": [1]}EXTRA
  ]
})";
    description.replace(description.find("CHUNKTYPE"), 9,
                        variant == Nemotron3FixtureVariant::float32Chunk ? "float32" : "float16");
    description.replace(description.find("EXTRA"), 5,
                        variant == Nemotron3FixtureVariant::extraOutput
                            ? ",\n    {\"name\": \"debug\", \"type\": \"float16\", \"shape\": [1, 436, 8]}"
                            : "");
    fs::create_directories(folder);
    velnor::test::coreml::writeModelFolder(folder, "Nemotron3Diarizer_fast128", forward, description);
    std::ofstream silence(folder / "learnable_sil_emb.bin", std::ios::binary);
    const std::vector<float> embedding(512, -1.0f);
    silence.write(reinterpret_cast<const char*>(embedding.data()), std::streamsize(embedding.size() * 4));
    return folder;
}

}  // namespace sondrel::test
