// Quickstart: grows into a full keep/search/update/delete round as the library lands.
#include <iostream>

#include "zelk/json.hpp"
#include "zelk/value.hpp"

int main() {
  zelk::ValueMap config{{"memory_store", zelk::ValueMap{{"provider", "elasticsearch"}}}};
  std::cout << "zelk_memory quickstart: configuration " << zelk::Value(config).to_json().dump()
            << "\n";
  return 0;
}
