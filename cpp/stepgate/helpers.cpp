// Small helpers of the agent node processor: mapping reads, reply pieces,
// logging with the exception attached, event and clock reads.
#include "stepgate/common.hpp"

#include <structmember.h>

namespace stepgate {

Host &host = *new Host;  // never released: outlives the interpreter
orv::Logger logger;

nb::handle spaces_module() { return ORV_ONCE(orv::import("orvia_core.spaces")); }

nb::object get_if_mapping(nb::handle mapping, nb::handle key) {
    if (!is_mapping(mapping)) return nb::none();
    return get_or_none(mapping, key);
}

nb::object text_form(nb::handle x) {
    if (PyUnicode_Check(x.ptr())) return nb::borrow(x);
    return orv::str(x);
}

DictLayout::DictLayout(std::initializer_list<const char *> keys) : template_(nb::steal(PyDict_New())) {
    if (!template_.is_valid()) throw nb::python_error();
    for (const char *k : keys) {
        nb::object key = nb::steal(PyUnicode_InternFromString(k));
        if (!key.is_valid() || PyDict_SetItem(template_.ptr(), key.ptr(), Py_None) < 0) throw nb::python_error();
        keys_[count_++] = std::move(key);
    }
}

nb::object acknowledgement(nb::handle type, nb::handle message, const char *key, nb::handle value) {
    PyObject *d = _PyDict_NewPresized(5);
    if (!d) throw nb::python_error();
    nb::object reply = nb::steal(d);
    auto put = [d](nb::handle k, nb::handle v) {
        if (PyDict_SetItem(d, k.ptr(), v.ptr()) < 0) throw nb::python_error();
    };
    put(ORV_STR("type"), type);
    put(ORV_STR("status"), ORV_STR("success"));
    if (key) put(nb::str(key), value);
    put(ORV_STR("message_id"), orv::attr(message, ORV_STR("message_id")));
    put(ORV_STR("correlation_id"), orv::attr(message, ORV_STR("correlation_id")));
    return reply;
}

nb::object short_error_reply(nb::handle error_text, nb::handle message) {
    const DictLayout &layout = ORV_ONCE_VALUE(DictLayout, "type", "error", "message_id");
    nb::object message_id = orv::attr(message, ORV_STR("message_id"));
    nb::object reply = layout.make();
    layout.set(reply, 0, ORV_STR("error"));
    layout.set(reply, 1, error_text);
    layout.set(reply, 2, message_id);
    return reply;
}

void log_with_exc(int level, const char *fmt, nb::handle exc, nb::handle a, nb::handle b) {
    if (!logger.enabled(level)) return;
    nb::object log = orv::attr(logger.obj(), ORV_STR("log"));
    nb::dict kw;
    kw["exc_info"] = exc;
    nb::tuple args = b ? nb::make_tuple(level, nb::str(fmt), a, b) : nb::make_tuple(level, nb::str(fmt), a);
    checked(PyObject_Call(log.ptr(), args.ptr(), kw.ptr()));
}

Release::~Release() {
    if (!lock) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (interp::release_lock_now(nb::handle(lock))) {
        PyErr_Restore(t, v, tb);
        return;
    }
    PyObject *r = PyObject_CallMethodNoArgs(lock, ORV_STR("release").ptr());
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock);
    PyErr_Restore(t, v, tb);
}

nb::object message_attr(nb::handle message, nb::handle name) {
    // Slots found per (type, version, name); a class changed since gets a new
    // version tag and is looked up again.  Shared by every instance: a slot's
    // place is a fact of the message class, the same whichever node reads it.
    struct Slot {
        PyTypeObject *type = nullptr;
        unsigned int version = 0;
        PyObject *name = nullptr;
        Py_ssize_t offset = -1;  // -1: not a plain slot, use attribute lookup
    };
    static Slot cache[8];
    static unsigned next = 0;
    PyTypeObject *tp = Py_TYPE(message.ptr());
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        Slot *hit = nullptr;
        for (Slot &s : cache) {
            if (s.name == name.ptr() && s.type == tp && (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
                s.version == tp->tp_version_tag) {
                hit = &s;
                break;
            }
        }
        if (!hit) {
            // A member descriptor is a data descriptor: it wins over an
            // instance dict, so reading its slot is what attribute lookup
            // does.  One taken from another class (whose layout this type
            // need not share) or audited on read is left to attribute lookup.
            PyObject *descr = _PyType_Lookup(tp, name.ptr());
            Py_ssize_t offset = -1;
            if (descr && Py_TYPE(descr) == &PyMemberDescr_Type &&
                PyType_IsSubtype(tp, ((PyDescrObject *) descr)->d_type)) {
                PyMemberDef *m = ((PyMemberDescrObject *) descr)->d_member;
                if (m->type == T_OBJECT_EX && !(m->flags & PY_AUDIT_READ)) offset = m->offset;
            }
            if (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
                hit = &cache[next++ % 8];
                *hit = Slot{tp, tp->tp_version_tag, name.ptr(), offset};
            } else if (offset >= 0) {
                PyObject *v = *(PyObject **) ((char *) message.ptr() + offset);
                if (v) return nb::borrow(v);
            }
        }
        if (hit && hit->offset >= 0) {
            PyObject *v = *(PyObject **) ((char *) message.ptr() + hit->offset);
            if (v) return nb::borrow(v);  // an unset slot raises below
        }
    }
    return orv::attr(message, name);
}

bool event_is_set(nb::handle event) {
    int flag = interp::event_flag(event);
    if (flag >= 0) return flag == 1;
    return orv::truthy(call_method(event, ORV_STR("is_set")));
}

double loop_time() {
    nb::object loop = host.get_running_loop();
    nb::object t = call_method(loop, ORV_STR("time"));
    double d = PyFloat_AsDouble(t.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

}  // namespace stepgate

namespace stepgate {

namespace {

// The Stepgate class's own operations, looked up once the class is built:
// there is one such class per process, so one record serves every instance.
PyObject *g_own[OP_COUNT] = {};
PyObject *g_op_names[OP_COUNT] = {};

// Which operations a class resolves to the Stepgate class's own, kept per
// class and type version (any change to a class in its MRO gives a new
// version).  The answer belongs to the class, the same for all its
// instances; the room for several classes lets nodes of different classes
// (Stepgate and subclasses of it) in one process keep theirs side by side
// instead of evicting each other's.
struct OwnMask {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    unsigned mask = 0;
};
constexpr unsigned kOwnMaskSlots = 4;
OwnMask g_own_masks[kOwnMaskSlots];
unsigned g_next_own_mask = 0;

unsigned own_mask_of(PyTypeObject *tp) {
    OwnMask *same_type = nullptr;
    if (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
        for (OwnMask &m : g_own_masks) {
            if (m.type != tp) continue;
            if (m.version == tp->tp_version_tag) return m.mask;
            same_type = &m;  // the class changed since: its entry is renewed
        }
    }
    unsigned mask = 0;
    for (int i = 0; i < OP_COUNT; ++i) {
        if (g_own[i] && _PyType_Lookup(tp, g_op_names[i]) == g_own[i]) mask |= 1u << i;
    }
    if (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
        OwnMask &slot = same_type ? *same_type : g_own_masks[g_next_own_mask++ % kOwnMaskSlots];
        slot = OwnMask{tp, tp->tp_version_tag, mask};
    }
    return mask;
}

}  // namespace

void remember_own_ops(nb::handle cls) {
    static const char *names[OP_COUNT] = {"_note_policy_less_step",  "_get_processing_lock",
                                          "_try_begin_processing",   "_end_processing",
                                          "_get_or_create_agent_processor", "_handle_step_request"};
    for (int i = 0; i < OP_COUNT; ++i) {
        g_op_names[i] = PyUnicode_InternFromString(names[i]);
        g_own[i] = Py_XNewRef(_PyType_Lookup((PyTypeObject *) cls.ptr(), g_op_names[i]));
    }
}

OwnOps::OwnOps(nb::handle self) {
    const unsigned type_mask = own_mask_of(Py_TYPE(self.ptr()));
    // An instance attribute of the same name takes precedence.
    PyObject **dp = _PyObject_GetDictPtr(self.ptr());
    PyObject *dict = dp ? *dp : nullptr;
    for (int i = 0; i < OP_COUNT; ++i) {
        if (!(type_mask & (1u << i))) continue;
        if (dict) {
            PyObject *shadow = PyDict_GetItemWithError(dict, g_op_names[i]);
            if (shadow) continue;
            if (PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
        }
        mask |= 1u << i;
    }
}

bool debug_enabled() {
    int cached = interp::logger_enabled_cached(logger.obj(), orv::DEBUG);
    if (cached >= 0) return cached == 1;
    return logger.enabled(orv::DEBUG);
}

}  // namespace stepgate
