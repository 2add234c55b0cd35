// list_command: `qorutil list`, which shows what a secure storage holds
// without showing any of it: the property names in stored order with the
// size of each value, the bytes in use and the capacity left. Values are
// decrypted only because the storage keeps names and values in one stream;
// each is wiped at once.
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "command_options.h"
#include "json_output.h"
#include "printable.h"
#include "qor_wipe.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "ssAPI.h"
#include "storage_session.h"

namespace {

// Prints the names and value sizes of a storage's properties, as text or JSON. QuListCommand
// parses the options, opens the storage, lets readListing gather everything into a Listing, closes
// the storage and only then prints. Nothing is therefore printed from a half-read storage, and the
// printing code never has a property value in reach.
const char kCommand[] = "list";

void printHelp()
{
    printf(
        "Usage: qorutil list -p STORAGE [--json]\n"
        "\n"
        "Lists the properties of a secure storage in stored order with the size of\n"
        "each value, then the bytes in use and the capacity left. Values are never\n"
        "shown.\n"
        "\n"
        "  -p STORAGE  the secure storage file\n"
        "  --json      print the listing as a JSON object\n"
        "\n"
        "Exit status: 0 listed, 2 bad usage or a storage that cannot be opened.\n");
}

struct Property {
    std::string name;
    uint32_t size;
};

struct Listing {
    std::vector<Property> properties;
    uint32_t used = 0;
    uint32_t capacity = 0;
};

// Returns 0 or the first error code met. After an error the listing may already hold some
// properties, so the caller must discard it, as QuListCommand does.
int readListing(SSCryptoContext* ctx, Listing* listing)
{
    uint32_t areaLen = 0;
    uint32_t count = 0;
    int rc = getSSInfo(ctx, &areaLen, &listing->capacity, &count);
    if (rc != 0) return rc;
    // The area length leaves out the header, which is added so that the figure can be compared
    // with the capacity; an empty area still counts HEADER_SIZE bytes as used.
    listing->used = HEADER_SIZE + areaLen;
    for (uint32_t pos = 0; pos < count; ++pos) {
        unsigned char* name = nullptr;
        unsigned char* value = nullptr;
        uint32_t nameLen = 0;
        uint32_t valueLen = 0;
        rc = ssReadPropertyByPos(ctx, pos, &name, &nameLen, &value, &valueLen);
        // Must come before the wipe, since the row's text is made from the name buffer; of the
        // value only its length is kept.
        if (rc == 0) listing->properties.push_back({QuPrintable(name, nameLen), valueLen});
        QorWipe(name, name != nullptr ? nameLen : 0);
        QorWipe(value, value != nullptr ? valueLen : 0);
        free(name);
        free(value);
        // Tested only after both buffers are wiped and freed, so a failed read leaves nothing
        // behind either.
        if (rc != 0) return rc;
    }
    return 0;
}

void printListing(const char* path, const Listing& l, bool asJson)
{
    // Both numbers are unsigned, so a plain subtraction would wrap: capacity 100 with 120 used
    // would give 4294967276 instead of 0.
    uint32_t left = l.capacity > l.used ? l.capacity - l.used : 0;
    if (!asJson) {
        printf("%s: %zu properties\n", path, l.properties.size());
        for (const Property& p : l.properties)
            printf("  %-32s %8u bytes\n", p.name.c_str(), p.size);
        printf("used %u of %u bytes, %u left\n", l.used, l.capacity, left);
        return;
    }
    // Adding an object to a parent hands over its ownership, so props and each entry belong to o
    // and are not released separately.
    json_object* o = json_object_new_object();
    json_object_object_add(o, "storage", json_object_new_string(path));
    json_object* props = json_object_new_array();
    for (const Property& p : l.properties) {
        json_object* entry = json_object_new_object();
        json_object_object_add(entry, "name", json_object_new_string(p.name.c_str()));
        // A uint32_t above 2147483647 does not fit json-c's 32-bit int, so sizes go in as int64.
        json_object_object_add(entry, "size", json_object_new_int64(p.size));
        json_object_array_add(props, entry);
    }
    json_object_object_add(o, "properties", props);
    json_object_object_add(o, "used", json_object_new_int64(l.used));
    json_object_object_add(o, "capacity", json_object_new_int64(l.capacity));
    json_object_object_add(o, "left", json_object_new_int64(left));
    QuPrintJson(o);
}

}  // namespace

int QuListCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    const char* path = nullptr;
    bool asJson = false;
    const QuOption options[] = {
        {"storage", 'p', &path, nullptr},
        {"json", 0, nullptr, &asJson},
    };
    std::vector<const char*> extra;
    if (!QuParseOptions(kCommand, argc, argv, options, 2, &extra)) return QU_EXIT_USAGE;
    if (path == nullptr || !extra.empty()) {
        QuError("%s: give the storage as -p STORAGE (see 'qorutil list --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    QuStorage storage;
    if (!QuOpenStorageForReading(kCommand, path, &storage)) return QU_EXIT_USAGE;
    Listing listing;
    int rc = readListing(storage.session.ctx, &listing);
    // Closed before rc is looked at, so both outcomes release the storage; the listing no longer
    // needs it.
    QuCloseStorage(&storage);
    if (rc != 0) {
        QuError("%s: cannot read the properties of '%s' (%d)", kCommand, path, rc);
        return QU_EXIT_USAGE;
    }
    printListing(path, listing, asJson);
    return QU_EXIT_OK;
}
