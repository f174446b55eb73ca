// Prices of hosted models and the one rule that maps a concrete model id to
// a price, shared by everything that charges for calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::observability {

// USD per million tokens.
struct ModelPrice {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
  bool operator==(const ModelPrice&) const = default;
};

using PriceMap = std::unordered_map<std::string, ModelPrice>;

// A new copy of the built-in table (47 entries).
PriceMap default_price_table();

// The exact key first; else the longest key that the id contains, ASCII
// case ignored (a tie goes to the first met in iteration order).
std::optional<ModelPrice> lookup_model_price(const PriceMap& prices, std::string_view model_id);

}  // namespace qv::observability
