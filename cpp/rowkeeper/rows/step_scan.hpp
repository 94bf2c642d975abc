// The step scanner: a step entry's JSON text read once, straight from its
// bytes, for the few places the row rules read (the step, its two sides,
// their results, the simulator's info), with the observation and action
// numbers put into one array of doubles and sensor names matched against
// the kept layouts.  No Python object is made.  It takes only texts that
// json.loads reads exactly as scanned (see scan_step); the read loop decodes
// every other one as before.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace rowkeeper {

// The keys the row rules read, at any of the scanned objects.
enum ScanKey : uint8_t {
    kSimData, kSkillData, kAgentData, kResult, kInfo,
    kEpisodeId, kStepNumber, kEpisodeStep, kSimId, kRunId, kTimestamp, kType, kTrainingResult,
    kScenario, kScenarioIdx,
    kObservation, kSimSensors, kSensorNames, kAction, kOwnObs,
    kTeacherReward, kTeacherSuccess, kTeacherTerminated, kSimTerminated, kTerminated,
    kSimTruncated, kTruncated, kDone,
    kScanKeys
};

// A value at one of those keys, as json.loads would make it.
struct ScanValue {
    enum Kind : uint8_t {
        null, no, yes,
        integer,  // fits 64 bits (`i`)
        big,      // an int of more digits
        real,     // a float (`d`)
        text,     // `s`, `count` bytes; `escaped` when it holds escapes
        object,   // `count` items; `obj` the scanned object when it is one
        array,    // `count` items
    };
    Kind kind;
    bool escaped;
    int8_t obj;          // object: index among the scanned objects, or -1
    uint32_t count;
    int32_t floats;      // array or object of floats only: where its values start in ScannedStep::doubles, else -1
    PyObject *layout;    // sensor object or name list that is a kept layout, item for item: its list (borrowed), else null
    const char *s;
    int64_t i;
    double d;

    // Python truthiness of the value.
    bool truthy() const {
        switch (kind) {
        case null:
        case no: return false;
        case yes:
        case big: return true;
        case integer: return i != 0;
        case real: return d != 0.0;
        default: return count != 0;
        }
    }
};

// One scanned object: the values of the keys it holds (each once).
struct ScannedObject {
    uint32_t present;
    ScanValue v[kScanKeys];
    bool has(ScanKey k) const { return (present >> k) & 1u; }
    // The value at k, or null when absent.
    const ScanValue *get(ScanKey k) const { return has(k) ? &v[k] : nullptr; }
};

// The objects kept: the step, its sides (sim_data, skill_data, agent_data),
// their results, and the info of sim_data and of its result.
enum ScannedObjectIndex : int8_t {
    kStepObject, kSimObject, kSkillObject, kAgentObject, kSimResultObject, kSkillResultObject,
    kAgentResultObject, kSimInfoObject, kSimResultInfoObject, kScannedObjects
};

struct ScannedStep {
    ScannedObject objects[kScannedObjects];
    std::vector<double> doubles;
    bool in_use = false;  // a scan, or the row made of it, is under way on this thread
};

// Scans the UTF-8 text [p, p + n) of a step entry into `out`.  True when the
// text is one JSON object that json.loads reads exactly as scanned: plain
// ASCII, no key of a kept object written with escapes or given twice, no
// NaN or infinity, nested no deeper than json.loads would take here; and
// false too for a step whose row could not be made from the scan anyway
// (simulator sensors that are no kept layout of floats).
// `layouts` (a tuple of lists of plain ASCII str, or null): the kept sensor
// layouts, most recent first; `dumped` (or null): their names as json.dumps
// writes them (SensorLayouts::takeable_dumped).  On false nothing in `out`
// is to be read.
bool scan_step(const char *p, size_t n, PyObject *layouts, PyObject *dumped, ScannedStep &out);

}  // namespace rowkeeper
