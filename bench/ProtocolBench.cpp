#include <benchmark/benchmark.h>

#include "protocol/ControlCommand.hpp"

namespace {

// A device's command body as it arrives: decode, check the arguments, and
// write the canonical form back out.
void decodeValidateEncode(benchmark::State& state) {
  const std::string body =
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","source":"human","priority":100,)"
      R"("kind":"pointer_click","args":{"x":"812.25","y":"402.5","button":"left"},)"
      R"("dangerous":false,"created_at":"2025-03-01T09:05:07Z"})";
  for (auto _ : state) {
    auto command = qmz::decodeJson<qmz::ControlCommand>(body);
    auto payload = command.payload();
    command.args = payload.args();
    benchmark::DoNotOptimize(qmz::encodeJson(command));
  }
}
BENCHMARK(decodeValidateEncode);

void textSubmitGraphemeCheck(benchmark::State& state) {
  qmz::CommandArgs args{{"text", std::string(static_cast<std::size_t>(state.range(0)), 'a')}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmz::CommandPayload(qmz::CommandKind::textSubmit, args));
  }
}
BENCHMARK(textSubmitGraphemeCheck)->Arg(64)->Arg(16384);

// A hostile 1 MiB body of distinct short keys: parsing must stay close to
// linear in the number of keys (tens of milliseconds, not seconds).
void parseManyKeys(benchmark::State& state) {
  std::string body = "{";
  for (int i = 0; body.size() < (1u << 20) - 32; ++i) {
    if (i > 0) body += ',';
    body += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += "}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmz::parseJson(body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(parseManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace
