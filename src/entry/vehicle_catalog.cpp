/*
 * Turns a compile-time table of cars into the JSON array that callers read. The rows hold only
 * views of string literals, and the first call of VEHICLE_TYPES copies them, in table order, into
 * one shared JSON value that later calls return unchanged. A new field has to be added in three
 * places: the struct, each row and the object built in the loop.
 */
#include "entry/vehicle_catalog.h"

#include <array>
#include <string_view>

namespace quorvel::entry {

namespace {

// Rows are filled by position, so reordering these members would silently swap values, since all
// five have the same type. The asset names are stored, not derived from the id: "car-1" goes with
// portrait "car_001", while "ultimate-m8" uses its id as the portrait too. The array size is
// written out as 22, so it must grow with each added row; a size larger than the number of rows
// would compile and leave blank entries at the end.
struct Vehicle {
  std::string_view id, label, mesh, portrait, pack;
};

// Generated from the interface's car asset catalogue; the ids are stored in team
// documents, so a row may be added but never renamed.
constexpr std::array<Vehicle, 22> ROWS{{
    {"car-1", "City car 1", "SM_car_001", "car_001", "city-basics"},
    {"car-2", "City car 2", "SM_car_002", "car_002", "city-basics"},
    {"car-3", "City car 3", "SM_car_003", "car_003", "city-basics"},
    {"ultimate-porsche", "Porsche \u00b7 Purple", "SM_ultimate_porsche", "ultimate-porsche", "ultimate-cars"},
    {"ultimate-m8", "M8 \u00b7 Blue", "SM_ultimate_m8", "ultimate-m8", "ultimate-cars"},
    {"ultimate-urus", "Urus \u00b7 Green", "SM_ultimate_urus", "ultimate-urus", "ultimate-cars"},
    {"ultimate-p1gtr", "P1GTR \u00b7 Blue", "SM_ultimate_p1gtr", "ultimate-p1gtr", "ultimate-cars"},
    {"ultimate-gtr", "GTR \u00b7 Pink", "SM_ultimate_gtr", "ultimate-gtr", "ultimate-cars"},
    {"ultimate-mustang", "Mustang \u00b7 Orange", "SM_ultimate_mustang", "ultimate-mustang", "ultimate-cars"},
    {"ultimate-mercedes", "Mercedes \u00b7 Orange", "SM_ultimate_mercedes", "ultimate-mercedes", "ultimate-cars"},
    {"ultimate-porsche-001", "Porsche \u00b7 Blue", "SM_ultimate_porsche_001", "ultimate-porsche-001", "ultimate-cars"},
    {"ultimate-mercedes-001", "Mercedes \u00b7 Green", "SM_ultimate_mercedes_001", "ultimate-mercedes-001",
     "ultimate-cars"},
    {"ultimate-mustang-001", "Mustang \u00b7 Blue", "SM_ultimate_mustang_001", "ultimate-mustang-001", "ultimate-cars"},
    {"ultimate-gtr-001", "GTR \u00b7 Purple", "SM_ultimate_gtr_001", "ultimate-gtr-001", "ultimate-cars"},
    {"ultimate-p1gtr-001", "P1GTR \u00b7 Orange", "SM_ultimate_p1gtr_001", "ultimate-p1gtr-001", "ultimate-cars"},
    {"ultimate-urus-001", "Urus \u00b7 Orange", "SM_ultimate_urus_001", "ultimate-urus-001", "ultimate-cars"},
    {"ultimate-m8-001", "M8 \u00b7 Red", "SM_ultimate_m8_001", "ultimate-m8-001", "ultimate-cars"},
    {"marlo-beatall", "Beatall", "SM_marlo_beatall", "marlo-beatall", "marlo-roadsters"},
    {"marlo-doclorean", "docLorean", "SM_marlo_doclorean", "marlo-doclorean", "marlo-roadsters"},
    {"marlo-landyroamer", "Landyroamer", "SM_marlo_landyroamer", "marlo-landyroamer", "marlo-roadsters"},
    {"marlo-toyoyo-highlight", "Toyoyo Highlight", "SM_marlo_toyoyo_highlight", "marlo-toyoyo-highlight",
     "marlo-roadsters"},
    {"marlo-tristar-racer", "Tristar Racer", "SM_marlo_tristar_racer", "marlo-tristar-racer", "marlo-roadsters"},
}};

}  // namespace

const Json& VEHICLE_TYPES() {
  // The lambda runs once, during the thread-safe initialization of the static, so the finished
  // list can be const and no caller sees it half built.
  static const Json list = [] {
    Json rows = Json::array();
    for (const auto& row : ROWS) {
      rows.push_back({{"id", row.id}, {"label", row.label}, {"mesh", row.mesh}, {"portrait", row.portrait},
                      {"pack", row.pack}});
    }
    return rows;
  }();
  return list;
}

}  // namespace quorvel::entry
