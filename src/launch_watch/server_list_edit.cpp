/*
 * Turns the bytes of the saved list into a tag tree in which our address has its entry, and
 * reports whether the tree now differs from the input. edit_server_list parses the root or makes
 * an empty one, then passes the entries through is_managed_server, which corrects or rejects them
 * while ServerListFlags carries the state from one element to the next. The caller writes the file
 * only when changed is set, so each modification here has to set it.
 */
#include "launch_watch/server_list.hpp"

// The in-memory half of the server list update, free of the file system.
namespace qv::launch {

bool is_managed_server(std::string_view address, std::string_view display_name, ServerListFlags& flags,
                       nbt::Tag& element) {
    if (element.type != nbt::Compound) return true;
    const nbt::Tag* ip = element.find("ip");
    // The address is compared byte for byte: the same host in another letter case, or with a port
    // added, is a foreign entry and stays as it is.
    if (!ip || ip->type != nbt::String || ip->raw != address) return true;
    if (flags.found) {
        flags.changed = true;
        return false;
    }
    flags.found = true;
    const nbt::Tag name = nbt::Tag::string(display_name);
    if (const nbt::Tag* held = element.find("name"); !held || *held != name) {
        element.put("name", name);
        flags.changed = true;
    }
    const nbt::Tag shown = nbt::Tag::byte(0);
    if (const nbt::Tag* held = element.find("hidden"); !held || *held != shown) {
        element.put("hidden", shown);
        flags.changed = true;
    }
    return true;
}

Result<ServerListEdit> edit_server_list(std::string_view bytes, std::string_view address,
                                        std::string_view display_name) {
    ServerListEdit edit;
    if (bytes.empty()) {
        edit.root = nbt::Tag::compound();
    } else {
        if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
            static_cast<unsigned char>(bytes[1]) == 0x8B)
            return fail(std::string(kServerListCorruptText));
        auto root = nbt::read_root(bytes);
        if (!root) return fail(std::string(kServerListCorruptText));
        edit.root = std::move(*root);
    }
    nbt::Tag* servers = edit.root.find("servers");
    if (!servers) {
        edit.root.put("servers", nbt::Tag::list(nbt::End));
        // The earlier lookup gave null, so the pointer is fetched again from inside the root;
        // edits through it then reach edit.root.
        servers = edit.root.find("servers");
    } else if (servers->type != nbt::List) {
        return fail(std::string(kServerListNotListText));
    }
    ServerListFlags flags;
    std::erase_if(servers->items,
                  [&](nbt::Tag& element) { return !is_managed_server(address, display_name, flags, element); });
    if (!flags.found) {
        nbt::Tag entry = nbt::Tag::compound();
        entry.put("ip", nbt::Tag::string(address));
        entry.put("name", nbt::Tag::string(display_name));
        entry.put("hidden", nbt::Tag::byte(0));
        // An empty list of any declared type can take compounds.
        if (servers->items.empty()) servers->element_type = nbt::Compound;
        servers->items.insert(servers->items.begin(), std::move(entry));
        flags.changed = true;
    }
    edit.changed = flags.changed;
    return edit;
}

}  // namespace qv::launch
