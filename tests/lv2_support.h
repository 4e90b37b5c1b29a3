// What the LV2 tests and the LV2 benchmark host a plugin with: a URID map and unmap as hosts
// provide them, and the lilv world of the bundles on LV2_PATH.
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <map>
#include <string>
#include <vector>

namespace quillmoor::test {

// Ids from 1 up, one per URI in the order they are first asked for; unmapping gives the URI
// back, and null for an id never given.
class UridMap {
 public:
  UridMap();
  UridMap(const UridMap&) = delete;
  UridMap& operator=(const UridMap&) = delete;

  LV2_URID Id(const char* uri);
  LV2_URID_Map* Map() { return &m_map; }
  // The features urid:map and urid:unmap.
  const LV2_Feature* MapFeature() const { return &m_map_feature; }
  const LV2_Feature* UnmapFeature() const { return &m_unmap_feature; }

 private:
  static LV2_URID MapUri(LV2_URID_Map_Handle handle, const char* uri);
  static const char* UnmapId(LV2_URID_Unmap_Handle handle, LV2_URID id);

  std::map<std::string, LV2_URID> m_ids;
  std::vector<const std::string*> m_uris;  // by id - 1
  LV2_URID_Map m_map;
  LV2_URID_Unmap m_unmap;
  LV2_Feature m_map_feature, m_unmap_feature;
};

// The world of every bundle on LV2_PATH, loaded at the first call.
LilvWorld* World();
// The plugin with this URI in it, or null.
const LilvPlugin* FindPlugin(const char* uri);

}  // namespace quillmoor::test
