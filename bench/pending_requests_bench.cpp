// What an ordinary coding-agent event pays for being checked for a request to keep: the check
// on a streaming delta, against encoding the event for the broadcast, which it always paid.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/envelope.h"
#include "protocol/record.h"
#include "server/pending_requests.h"

namespace {

const std::string kDelta =
    R"({"method":"item/agentMessage/delta","params":{"threadId":"019a-thread","turnId":"019a-turn",)"
    R"("itemId":"msg_0123456789","delta":"Let me look at the build files first, then the tests."}})";
const std::string kItem =
    R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"call_1",)"
    R"("type":"commandExecution","command":"make -j2","cwd":"/work","status":"inProgress"}}})";
const std::string kRequest =
    R"({"method":"item/commandExecution/requestApproval","id":3,"params":{"threadId":"t",)"
    R"("turnId":"u","itemId":"call_1","command":"make -j2","cwd":"/work"}})";

void BM_EncodeEventBaseline(benchmark::State& state) {
  for (auto _ : state) {
    wendloft::protocol::CodexEventEnvelope env;
    env.message = wendloft::protocol::RawJson::fromText(kDelta);
    benchmark::DoNotOptimize(wendloft::protocol::encode(env));
  }
}
BENCHMARK(BM_EncodeEventBaseline);

void BM_Classify(benchmark::State& state, const std::string* message) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(wendloft::server::classifyAgentMessage(*message));
  }
}
BENCHMARK_CAPTURE(BM_Classify, delta, &kDelta);
BENCHMARK_CAPTURE(BM_Classify, itemWithNestedId, &kItem);
BENCHMARK_CAPTURE(BM_Classify, request, &kRequest);

}  // namespace
