/*
 * Keeps items in the user's keyring through libsecret's blocking calls. Each operation takes the
 * store's mutex, gets the service through service_or_status and hands its attributes to search,
 * which finds items carrying at least those attributes. find returns the first match whose secret
 * loaded and remove deletes the matches, while add and store share create, which narrows the
 * matches to exact ones before it writes. Errors from libsecret end in status_from, which frees
 * them and picks the Status. HashTable and ItemList release their contents on scope exit, whereas
 * service references are dropped by hand on each path.
 */
#include "secrets/libsecret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace secrets {
namespace {

// SECRET_SCHEMA_NONE makes libsecret match the schema name as well as the attributes. The null
// entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.korvantis.SharedCredential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus, libsecret would try to autolaunch one; a provider
// process has no business starting daemons, so that case is "not available".
bool session_bus_reachable() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus. It tests only that
    // the path exists; a bus that does not answer shows up later as an error from
    // secret_service_get_sync.
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
  }
  return false;
}

// Takes ownership of the error and frees it, so callers must not use it afterwards. A null error
// and any code not listed here both give internal_error.
Status status_from(GError* error) {
  if (!error) return internal_error;
  Status status = internal_error;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) status = interaction_not_allowed;
  else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) status = item_not_found;
  else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) status = not_available;
  g_error_free(error);
  return status;
}

struct HashTable {
  // The table frees its keys and values with g_free, which is why put inserts duplicates and never
  // the caller's own strings.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~HashTable() { g_hash_table_unref(table); }
  void put(const char* key, const std::string& value) {
    g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
  }
};

HashTable to_table(const Attributes& a) {
  HashTable t;
  t.put("account", a.account);
  if (a.service) t.put("service", *a.service);
  if (a.access_group) t.put("access_group", *a.access_group);
  return t;
}

// The item's attributes exactly equal these (the schema's own marker aside).
bool same_attributes(SecretItem* item, const Attributes& a) {
  // The returned table is a reference of our own, dropped below once the values have been copied
  // out and compared.
  GHashTable* attrs = secret_item_get_attributes(item);
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const bool same = value("account") == std::optional<std::string>(a.account) && value("service") == a.service &&
                    value("access_group") == a.access_group;
  g_hash_table_unref(attrs);
  return same;
}

// Owns both the list nodes and one reference to each item, so the early returns in create, find
// and remove need no cleanup of their own.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// A non-null result is a reference the caller must unref. On null, status holds the reason; on
// success it is left as it was.
SecretService* service_or_status(Status& status) {
  if (!session_bus_reachable()) {
    status = not_available;
    return nullptr;
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) status = status_from(error);
  return service;
}

Status search(SecretService* service, const Attributes& query, ItemList& out, bool load_secrets) {
  HashTable attrs = to_table(query);
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL libsecret returns a single match, which might not be the exact item
  // create looks for. SECRET_SEARCH_UNLOCK tries to unlock matching items and may prompt the user.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  out.items = secret_service_search_sync(service, schema(), attrs.table, static_cast<SecretSearchFlags>(flags),
                                         nullptr, &error);
  if (error) return status_from(error);
  return success;
}

}  // namespace

LibsecretStore::LibsecretStore() = default;

Status LibsecretStore::create(const Attributes& item, const std::vector<uint8_t>& data, bool replace_exact) {
  Status status = success;
  SecretService* service = service_or_status(status);
  if (!service) return status;
  ItemList found;
  status = search(service, item, found, false);
  if (status != success) {
    g_object_unref(service);
    return status;
  }
  for (GList* l = found.items; l; l = l->next) {
    auto* existing = static_cast<SecretItem*>(l->data);
    // The search also returns items with extra attributes: one with group "g" turns up for an item
    // without a group, and must be neither replaced nor reported as a duplicate.
    if (!same_attributes(existing, item)) continue;
    if (!replace_exact) {
      g_object_unref(service);
      return duplicate_item;
    }
    GError* error = nullptr;
    if (!secret_item_delete_sync(existing, nullptr, &error)) {
      g_object_unref(service);
      return status_from(error);
    }
  }

  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // Null without an error means that no collection has the default alias yet, so one is created
  // under it. A real error skips this and is reported below.
  if (!collection && !error) {
    collection = secret_collection_create_sync(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
  }
  if (!collection) {
    g_object_unref(service);
    return status_from(error);
  }
  if (secret_collection_get_locked(collection)) {
    // The list only borrows the collection: g_list_free drops the node, and the reference is still
    // needed for creating the item.
    GList* objects = g_list_append(nullptr, collection);
    secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (error) {
      g_object_unref(collection);
      g_object_unref(service);
      return status_from(error);
    }
  }
  HashTable attrs = to_table(item);
  // The explicit length keeps zero bytes inside the data; a length of -1 would make libsecret stop
  // at the first one.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                        static_cast<gssize>(data.size()), "application/octet-stream");
  const std::string label = "Korvantis credential (" + item.account + ")";
  // No replace flag is needed, since an exact match was either deleted above or already answered
  // as a duplicate.
  SecretItem* created = secret_item_create_sync(collection, schema(), attrs.table, label.c_str(), value,
                                                SECRET_ITEM_CREATE_NONE, nullptr, &error);
  secret_value_unref(value);
  g_object_unref(collection);
  g_object_unref(service);
  if (!created) return status_from(error);
  g_object_unref(created);
  return success;
}

Status LibsecretStore::add(const Attributes& item, const std::vector<uint8_t>& data) {
  // Held across the search and the write, so two threads adding the same item through this object
  // cannot both miss the duplicate.
  std::lock_guard lock(mutex_);
  return create(item, data, false);
}

Status LibsecretStore::store(const Attributes& item, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  return create(item, data, true);
}

FindResult LibsecretStore::find(const Attributes& query) {
  std::lock_guard lock(mutex_);
  Status status = success;
  SecretService* service = service_or_status(status);
  if (!service) return {status, std::nullopt};
  ItemList found;
  status = search(service, query, found, true);
  g_object_unref(service);
  if (status != success) return {status, std::nullopt};
  for (GList* l = found.items; l; l = l->next) {
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(l->data));
    if (!value) continue;  // still locked
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return {success, std::move(data)};
  }
  // Reached when no secret was returned: a non-empty list means that the matches had none loaded,
  // an empty one that nothing matched.
  return {found.items ? interaction_not_allowed : item_not_found, std::nullopt};
}

Status LibsecretStore::remove(const Attributes& query) {
  std::lock_guard lock(mutex_);
  Status status = success;
  SecretService* service = service_or_status(status);
  if (!service) return status;
  ItemList found;
  status = search(service, query, found, false);
  g_object_unref(service);
  if (status != success) return status;
  if (!found.items) return item_not_found;
  for (GList* l = found.items; l; l = l->next) {
    GError* error = nullptr;
    // The first failure ends the loop, so matches earlier in the list are already deleted when an
    // error is returned.
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error)) return status_from(error);
  }
  return success;
}

std::shared_ptr<SecretStore> default_store() {
  // Initialised once, even with concurrent first callers, so all of them share one store and its
  // mutex.
  static std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace secrets
