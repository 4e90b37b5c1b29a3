/*
 * Hands out URIDs through C callbacks whose handle is the UridMap itself, and looks plugins up in
 * one lilv world shared by all callers.
 */
#include "tests/lv2_support.h"

namespace quillmoor::test {

UridMap::UridMap()
    : m_map{this, &MapUri},
      m_unmap{this, &UnmapId},
      m_map_feature{LV2_URID__map, &m_map},
      m_unmap_feature{LV2_URID__unmap, &m_unmap} {}

LV2_URID UridMap::Id(const char* uri) {
  return MapUri(this, uri);
}

LV2_URID UridMap::MapUri(LV2_URID_Map_Handle handle, const char* uri) {
  auto& self = *static_cast<UridMap*>(handle);
  const auto [at, added] = self.m_ids.emplace(uri, static_cast<LV2_URID>(self.m_ids.size() + 1));
  // Map nodes stay put as others are added, so the key's address holds for as long as the map
  // does.
  if (added) self.m_uris.push_back(&at->first);
  return at->second;
}

const char* UridMap::UnmapId(LV2_URID_Unmap_Handle handle, LV2_URID id) {
  const auto& uris = static_cast<UridMap*>(handle)->m_uris;
  return id >= 1 && id <= uris.size() ? uris[id - 1]->c_str() : nullptr;
}

LilvWorld* World() {
  // Built once and never freed, so a plugin pointer from FindPlugin stays usable after its search
  // node is freed.
  static LilvWorld* world = [] {
    LilvWorld* w = lilv_world_new();
    lilv_world_load_all(w);
    return w;
  }();
  return world;
}

const LilvPlugin* FindPlugin(const char* uri) {
  LilvNode* node = lilv_new_uri(World(), uri);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(World()), node);
  lilv_node_free(node);
  return plugin;
}

}  // namespace quillmoor::test
