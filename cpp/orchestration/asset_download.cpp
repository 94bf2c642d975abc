// Downloading a member's remote checkpoint and implementation into a bundle
// folder, and pointing its document at the local copies; an agent name met
// again in the same bundle reuses the first download.
#include "orchestration/orchestration.hpp"
#include "orchestration/bundle.hpp"

namespace orch {

// orv::lookup yields an invalid object for a missing key; only then is the fallback returned, as a
// new reference.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    nb::object v = orv::lookup(mapping, key);
    return v.is_valid() ? v : nb::borrow(fallback);
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

bool qualifies_for_download(nb::handle location) {
    if (!PyUnicode_Check(location.ptr()) || PyUnicode_GET_LENGTH(location.ptr()) == 0) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(location.ptr(), ORV_STR("http").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object path_join(nb::handle a, nb::handle b) {
    nb::object os_path = orv::attr(global("os"), ORV_STR("path"));
    PyObject *r = PyObject_CallMethodObjArgs(os_path.ptr(), ORV_STR("join").ptr(), a.ptr(), b.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object abspath(nb::handle path) {
    return call_method(orv::attr(global("os"), ORV_STR("path")), ORV_STR("abspath"), path);
}

// exist_ok lets a second export into the same folder proceed.
void make_dirs(nb::handle path) {
    nb::dict kw;
    kw[ORV_STR("exist_ok")] = true;
    PyObject *args[] = {path.ptr()};
    nb::object makedirs = orv::attr(global("os"), ORV_STR("makedirs"));
    PyObject *r = PyObject_VectorcallDict(makedirs.ptr(), args, 1, kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// Returns the awaitable without awaiting it; the caller awaits it.
nb::object download_and_extract(nb::handle location, nb::handle folder) {
    nb::object download = orv::attr(global("network_util"), ORV_STR("download_and_extract_archive"));
    PyObject *r = PyObject_CallFunctionObjArgs(download.ptr(), location.ptr(), folder.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

namespace {

// One asset of a member: downloaded into `folder`, then `slot[key]` names the
// folder by its absolute path.  A failure is logged once and raised again.
orv::Coro download_asset(nb::object location, nb::object folder, nb::object slot, nb::object key, nb::object label,
                         nb::object name, const char *what) {
    // The folder is created before the download starts, so it remains even when the download
    // fails.
    make_dirs(folder);
    try {
        nb::object pending = download_and_extract(location, folder);
        co_await std::move(pending);
        // This check sits between the await and the write, so a cancelled download does not
        // repoint the slot.
        orv::raise_if_cancelling();
        // The remote location is replaced by the folder's absolute path. For example, base "out"
        // and name "a" turn model["checkpoint_uri"] into the absolute form of out/a/checkpoint.
        set_item(slot, key, abspath(folder));
        logger.info("export_local | %s '%s' | %s downloaded", label, name, what);
    } catch (...) {
        nb::object error = orv::ordinary_error();
        // Any URI text inside the error message is masked before it is logged.
        logger.error("export_local | %s '%s' | %s download failed: %s", label, name, what,
                     orv::mask_uri_in_text(orv::str(error), location));
        throw;
    }
    co_return nb::none();
}

}  // namespace

// Returns early, creating no folder and checking no name, when neither location qualifies. The
// checkpoint download runs before the implementation, so a failed checkpoint download stops the
// implementation download as well.
orv::Coro download_entity_assets(nb::object self, nb::object entity_data, nb::object base_dir, nb::object label) {
    (void) self;
    nb::object name = get_or(entity_data, ORV_STR("name"), ORV_STR(""));
    nb::object config = get_or(entity_data, ORV_STR("config"), nb::dict());
    nb::object model = get_or(config, ORV_STR("model"), nb::dict());
    nb::object implementation = get_or(config, ORV_STR("remote_address"), nb::none());
    nb::object checkpoint = get_or(model, ORV_STR("checkpoint_uri"), nb::none());
    bool fetch_checkpoint = qualifies_for_download(checkpoint);
    bool fetch_implementation = qualifies_for_download(implementation);
    if (!fetch_checkpoint && !fetch_implementation) co_return nb::none();

    // The name becomes a folder: refuse it before anything is made for it.
    check_path_component(name, PyExc_ValueError);
    nb::object member_dir = path_join(base_dir, name);
    if (fetch_checkpoint) {
        orv::Coro step = download_asset(checkpoint, path_join(member_dir, ORV_STR("checkpoint")), model,
                                        nb::borrow(ORV_STR("checkpoint_uri")), label, name, "checkpoint");
        co_await std::move(step);
    }
    if (fetch_implementation) {
        orv::Coro step = download_asset(implementation, path_join(member_dir, ORV_STR("impl")), config,
                                        nb::borrow(ORV_STR("remote_address")), label, name, "implementation");
        co_await std::move(step);
    }
    co_return nb::none();
}

// The first agent of a name goes through self._download_entity_assets. Whatever its config then
// holds is recorded in `localized`: local paths where downloads happened, the original values
// otherwise. A later agent of the same name copies the recorded non-None values over its own, even
// where its own locations differ.
orv::Coro localize_agent(nb::object self, nb::object localized, nb::object agents_dir, nb::object agent_data,
                         nb::object label) {
    nb::object name = get_or(agent_data, ORV_STR("name"), ORV_STR(""));
    nb::object config = get_or(agent_data, ORV_STR("config"), nb::dict());
    nb::object model = get_or(config, ORV_STR("model"), nb::dict());
    nb::handle seen = orv::dict_get(localized, name);
    if (seen) {
        nb::handle implementation = PyTuple_GET_ITEM(seen.ptr(), 0), checkpoint = PyTuple_GET_ITEM(seen.ptr(), 1);
        if (!implementation.is_none()) set_item(config, ORV_STR("remote_address"), implementation);
        if (!checkpoint.is_none()) set_item(model, ORV_STR("checkpoint_uri"), checkpoint);
        co_return nb::none();
    }
    // The method is looked up on `self` through vectorcall, so an override of
    // _download_entity_assets is used; args[0] is the receiver.
    PyObject *args[] = {self.ptr(), agent_data.ptr(), agents_dir.ptr(), label.ptr()};
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("_download_entity_assets").ptr(), args, 4, nullptr);
    if (!r) throw nb::python_error();
    nb::object pending = nb::steal(r);
    co_await std::move(pending);
    nb::object pair = nb::make_tuple(get_or(config, ORV_STR("remote_address"), nb::none()),
                                     get_or(model, ORV_STR("checkpoint_uri"), nb::none()));
    // The pair is recorded only after the download awaits without raising, so a failed name gets
    // no entry.
    if (PyDict_SetItem(localized.ptr(), name.ptr(), pair.ptr()) < 0) throw nb::python_error();
    co_return nb::none();
}

}  // namespace orch
