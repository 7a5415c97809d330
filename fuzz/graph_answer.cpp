// A model's answer to a graph extraction request: only the documented shape within its limits
// gives a document; everything else gives none, never an error or a crash.
#include <cstdint>
#include <string>

#include <zelk_misc/graph_transformer.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  const auto document = zelk_misc::parse_graph_answer(text, {}, &problem);
  if (document) {
    const auto filtered = zelk_misc::LMBasedGraphTransformer::filter_document(
        *document, std::vector<std::string>{"Person"},
        std::vector<zelk_misc::AllowedRelationship>{std::string("KNOWS"),
                                                     std::array<std::string, 3>{"Person", "WORKS_AT", "Organization"}});
    (void)filtered;
  }
  return 0;
}
