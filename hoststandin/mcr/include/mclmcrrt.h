/* Stand-in compiler runtime (mclmcrrt74): starts the runtime, creates component
 * instances from a component record, runs a component's main function, keeps
 * figure windows, and routes a component's output to the program's handlers.
 *
 * A component is a shared library beside the running program's own file:
 *
 *     <program folder>/<componentName>_component/<componentName><ext>
 *
 * (<ext> is ".so" on Linux, ".dylib" on macOS, ".dll" on Windows).  The program
 * folder is the real one, found from the system (/proc/self/exe,
 * GetModuleFileNameW) with every link resolved, never from argv[0] or the
 * current folder; when it cannot be known no component is loaded.  It exports
 * its main functions as mclComponentMain_<name> (see MCL_COMPONENT_MAIN); mclMain
 * calls the one named by its text.  While an instance exists, the component
 * prints through mclWriteOutput and mclWriteError, and opens figures with
 * mclOpenFigure.
 *
 * Settings for tests, read from the environment (a setting is on when its value
 * is "1"; all are off when unset, and every one is ignored in a process that
 * runs with raised privileges: set-user-ID, set-group-ID or AT_SECURE):
 *
 *   MCR_STANDIN_FAIL_START=1     mclInitializeApplication reports that the runtime
 *                                did not start.
 *   MCR_STANDIN_FAIL_RUNTIME=1   mclmcrInitialize reports that no component
 *                                instance can be created.
 *   MCR_STANDIN_FAIL_INSTANCE=1  mclInitializeComponentInstance refuses to create
 *                                the instance.
 *   MCR_STANDIN_FIGURES=D[,D...] mclMain opens one figure per listed delay before
 *                                it calls the component; each closes by itself D
 *                                milliseconds later.
 *   MCR_STANDIN_OCTAVE_DRIVER=FILE
 *                                after a MATLAB main function run by
 *                                mclRunMatlabMain has returned 0, Octave runs the
 *                                script FILE in the same session while the
 *                                figures are open (tests drive a GUI with it).
 *   MCR_STANDIN_TRACE=FILE       appends one line per runtime event (start, instance
 *                                creation, main call and result, figure opened,
 *                                closed or discarded, wait begun and ended,
 *                                termination) to FILE.  Keys are never traced.
 *                                FILE is created readable by its owner only and
 *                                never written through a symbolic link or when it
 *                                is not a regular file of the running user;
 *                                control characters and '\' in an event are
 *                                written as \xHH and \\.
 */
#ifndef CALIB_HOSTSTANDIN_MCLMCRRT_H
#define CALIB_HOSTSTANDIN_MCLMCRRT_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(CALIB_BUILDING_MCR)
#define MCL_API __declspec(dllexport)
#else
#define MCL_API __declspec(dllimport)
#endif
#define MCL_COMPONENT_EXPORT __declspec(dllexport)
#else
#define MCL_API __attribute__((visibility("default")))
#define MCL_COMPONENT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define MCL_EXTERN_C extern "C"
extern "C" {
#else
#define MCL_EXTERN_C
#endif

/* A component instance; null until created. */
typedef struct mclInstanceData* HMCRINSTANCE;

/* Receives one NUL-terminated text of output; returns the number of bytes written. */
typedef int (*mclOutputHandlerFcn)(const char* text);

/* The program function that mclRunMain runs. */
typedef int (*mclMainFcnType)(int argc, const char** argv);

/* A component's main function: the program's command line, result 0 for success. */
typedef int (*mclComponentMainFcn)(int argc, const char** argv);

/* Called once when a figure closes (by mclCloseFigure or its delay). */
typedef void (*mclFigureCloseFcn)(int figure, void* context);

/* What a program tells the runtime about its component.  Every list is paired
 * with the count that follows it; a list whose count is 0 is not read. */
typedef struct mclComponentRecord {
    const char* publicKey;     /* upper-case hex DER SubjectPublicKeyInfo, RSA 1024 */
    const char* componentName; /* letters, digits and '_' */
    const char* componentRoot; /* "" : beside the program */
    const char* sessionKey;    /* 256 upper-case hex characters */
    const char** matlabPath;   /* first entry: "<componentName>/" */
    int32_t matlabPathCount;
    const char** classPath;
    int32_t classPathCount;
    const char** reservedList1;
    int32_t reservedCount1;
    const char** reservedList2;
    int32_t reservedCount2;
    const char** applicationOptions;
    int32_t applicationOptionCount;
    const char* preferencesDirectory; /* "<componentName>_" and 32 upper-case hex digits */
    const char** reservedList3;
    int32_t reservedCount3;
    char* componentPath; /* the program's directory, set at run time */
} mclComponentRecord;

/* The only instance kind: a stand-alone program. */
#define MCL_STANDALONE_INSTANCE 1

/* ---- Program side ---- */

/* Starts the runtime with the given options; true when it has started. */
MCL_API bool mclInitializeApplication(const char** options, int count);

/* Runs mainFcn(argc, argv) as the program's main function and returns its result. */
MCL_API int mclRunMain(mclMainFcnType mainFcn, int argc, const char** argv);

/* Fills buffer with the directory part of path (without a trailing separator;
 * "/" for a file in the root).  A path without a directory part (or null)
 * stands for a program found on the search path: the running program's own
 * real directory is given.  False, with an empty buffer, when the directory
 * does not fit in size characters including the NUL, or when it is the
 * program's own and that cannot be known. */
MCL_API bool separatePathName(const char* path, char* buffer, size_t size);

/* Prepares the runtime for component instances; true when they can be created. */
MCL_API bool mclmcrInitialize(void);

/* Checks the record, finds and loads the component, and creates an instance of
 * the given kind (MCL_STANDALONE_INSTANCE; flags and reserved are 0).  On
 * success *instance holds it and its output goes to the two handlers; on
 * failure the reason goes to errorHandler and *instance is unchanged. */
MCL_API bool mclInitializeComponentInstance(HMCRINSTANCE* instance,
                                            const mclComponentRecord* record, int kind, int flags,
                                            int reserved, mclOutputHandlerFcn errorHandler,
                                            mclOutputHandlerFcn printHandler);

/* Runs the component's main function named functionName with the command line;
 * nlhs is the number of results asked for (0).  Returns the function's result;
 * 1 when it cannot be run or ends with an error. */
MCL_API int mclMain(HMCRINSTANCE instance, int argc, const char** argv, const char* functionName,
                    int nlhs);

/* Blocks until no figure of the instance (of the process, for null) is open. */
MCL_API void mclWaitForFiguresToDie(HMCRINSTANCE instance);

/* Releases the instance (its figures still open are discarded, without their
 * close functions) and sets *instance to null. */
MCL_API bool mclTerminateInstance(HMCRINSTANCE* instance);

/* Releases every instance and shuts the runtime down. */
MCL_API bool mclTerminateApplication(void);

/* ---- Component side ---- */

/* Normal and error output of the running component; returns the handler's result. */
MCL_API int mclWriteOutput(const char* text);
MCL_API int mclWriteError(const char* text);

/* The program directory of the latest instance (its record's componentPath), or
 * null when there is none.  It comes from the command line: a component loads
 * nothing from it (see mclProgramFolder). */
MCL_API const char* mclComponentPath(void);

/* The real folder of the running program's file (links resolved), or null when
 * it cannot be known.  Code that a component loads from beside the program is
 * found from here. */
MCL_API const char* mclProgramFolder(void);

/* Opens a figure; returns its number (> 0), or 0 when the runtime has not
 * started.  onClose (may be null) is called with context when it closes, on
 * the thread that closes it (the timer thread for a delayed close); it may open
 * and close figures and write output, but not wait for figures or terminate. */
MCL_API int mclOpenFigure(const char* title, mclFigureCloseFcn onClose, void* context);

/* Closes an open figure now; false when no such figure is open. */
MCL_API bool mclCloseFigure(int figure);

/* Closes an open figure by itself, milliseconds from now, on the runtime's
 * timer thread; false when no such figure is open. */
MCL_API bool mclCloseFigureAfter(int figure, int milliseconds);

/* The number of open figures of the process. */
MCL_API int mclOpenFigureCount(void);

/* A component may carry MATLAB code: its MATLAB main function NAME in NAME.m in
 * the component's folder (<componentPath>/<componentName>_component/).  The
 * runtime hosts it in GNU Octave: Octave starts (the octave program on PATH,
 * without its own GUI, with the Qt graphics toolkit) with the record's MATLAB
 * path entries that exist on this machine (taken from the program's folder,
 * $TOOLBOXMATLABDIR standing for its toolbox/matlab folder), the component's
 * folder and the plug-ins built for Octave (octave/ beside the program's
 * folder) on its path, and calls NAME with argv[1] ... argv[argc-1] as texts.
 *
 * mclRunMatlabMain returns once the function has returned: 0, the number it
 * returns, or 1 when it raised an error (its message goes to the error
 * output).  Octave's output and error output reach the instance's handlers.
 * Each figure that Octave opens counts as a figure of the runtime until it
 * closes; Octave lives on until its last figure is closed, and
 * mclWaitForFiguresToDie also waits for it to end.  mclTerminateInstance ends a
 * session still running.
 *
 * MCL_MATLAB_UNAVAILABLE, with the reason in one line in reason (cut to
 * reasonSize characters with the NUL), when the code cannot run here: no NAME.m,
 * no octave on PATH, no display, or no Qt graphics toolkit in Octave. */
#define MCL_MATLAB_UNAVAILABLE (-1000)
MCL_API int mclRunMatlabMain(const char* functionName, int argc, const char** argv, char* reason,
                             size_t reasonSize);

#ifdef __cplusplus
}
#endif

/* Defines the component main function NAME, run by mclMain(..., "NAME", 0). */
#define MCL_COMPONENT_MAIN(NAME) \
    MCL_EXTERN_C MCL_COMPONENT_EXPORT int mclComponentMain_##NAME(int argc, const char** argv)

#endif
