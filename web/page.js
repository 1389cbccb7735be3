// page.js - the page around varnelle.wasm: the program's start, its frames, its keys
//
// Without a query the animation runs as in the window with vsync: one step for
// each frame the browser shows. With ?step=N the page draws frame N (the picture
// after N steps) and holds it. The canvas's data-step is the step it shows;
// data-keys the last characters its keyboard routine was given; data-exit-status
// and data-error appear when the program ends or fails.
import {createRuntime, ProgramExit} from "./gl_glut.js";

const MAX_STEP = 1000000;
const ESCAPE = 27;
const RUNNING_LINE =
    "Escape ends the program. One step for each frame shown: the pace follows the display.";
// The most of a bad ?step= value that a message repeats.
const ECHOED = 24;
// The last characters given to the program that data-keys lists.
const KEYS_SHOWN = 64;
// The program's window, in pixels a side (CSS pixels on the page).
const WINDOW_SIDE = 640;

const canvas = document.getElementById("screen");
const line = document.getElementById("line");

function say(text) {
    line.textContent = text;
}

// The frame asked for with ?step=N, or null for the running animation.
function heldStep() {
    const value = new URLSearchParams(window.location.search).get("step");
    if (value === null) {
        return null;
    }
    if (!/^[0-9]+$/.test(value) || Number(value) > MAX_STEP) {
        const shown = value.length > ECHOED ? `${value.slice(0, ECHOED)}…` : value;
        throw new RangeError(`?step= takes a whole number of steps from 0 to ${MAX_STEP}, not "${shown}"`);
    }
    return Number(value);
}

// The character X gives for `code` with Control held (Xlib's XkbToControl),
// which the window's program gets from freeglut: '@' to '~' and the space as
// control codes, and the digits and '/' of a terminal's old keyboard.
function withControl(code) {
    if ((code >= 0x40 && code < 0x7f) || code === 0x20) {
        return code & 0x1f;
    }
    if (code === 0x32) {
        return 0; // 2
    }
    if (code >= 0x33 && code <= 0x37) {
        return code - 0x33 + ESCAPE; // 3 to 7: 27 to 31
    }
    if (code === 0x38) {
        return 127; // 8
    }
    return code === 0x2f ? 31 : code; // '/'
}

// The character GLUT's keyboard callback would get for a key, as the window's
// program gets it, or null for the keys that GLUT hands to its special-key
// callback instead (arrows, F1, ...), which the program does not have.
function glutKey(event) {
    const named = {Escape: ESCAPE, Enter: 13, Backspace: 8, Tab: 9, Delete: 127};
    if (event.key in named) {
        return named[event.key];
    }
    if (event.key.length !== 1) {
        return null;
    }
    const code = event.key.charCodeAt(0);
    if (code > 126) {
        return null;
    }
    return event.ctrlKey ? withControl(code) : code;
}

async function start() {
    const step = heldStep();
    const runtime = createRuntime(canvas);
    const response = await fetch("varnelle.wasm");
    if (!response.ok) {
        throw new Error(`varnelle.wasm: ${response.status} ${response.statusText}`);
    }
    const {instance} = await WebAssembly.instantiate(await response.arrayBuffer(), runtime.imports);
    runtime.bind(instance);

    let ended = false;
    // Runs the program's code; on its exit or a failure nothing of it runs again.
    const run = (body) => {
        if (ended) {
            return;
        }
        try {
            body();
        } catch (error) {
            ended = true;
            if (!(error instanceof ProgramExit)) {
                throw error;
            }
            canvas.dataset.exitStatus = String(error.status);
            say(`The program ended with status ${error.status}. Reload the page to start it again.`);
        }
    };

    // The static constructors build the scene; main opens the "window" and
    // registers the callbacks, and glutMainLoop hands control back here.
    run(() => {
        instance.exports._initialize();
        instance.exports.__main_argc_argv(0, 0);
    });
    if (ended) {
        return;
    }
    if (!runtime.mainLoopEntered) {
        throw new Error("main returned without entering GLUT's main loop");
    }
    document.title = runtime.title;

    // The canvas as large as the window leaves beside the line, up to the
    // program's 640 x 640 in CSS pixels, and drawn at the device's pixels: the
    // program's window is resized to that, as a window manager would, and
    // drawn again, as GLUT does after a reshape.
    let lost = false; // the WebGL context, until the browser restores it
    const fit = () => {
        const below = line.getBoundingClientRect().height + parseFloat(getComputedStyle(line).marginTop);
        const side = Math.max(1, Math.floor(Math.min(WINDOW_SIDE, window.innerWidth,
                                                     window.innerHeight - below)));
        canvas.style.width = canvas.style.height = `${side}px`;
        const pixels = Math.max(1, Math.round(side * window.devicePixelRatio));
        if (pixels !== canvas.width || pixels !== canvas.height) {
            runtime.reshape(pixels, pixels);
            if (canvas.dataset.step !== undefined && !lost) {
                run(() => runtime.call("display"));
            }
        }
    };
    window.addEventListener("resize", fit);
    // A change of the device's pixel ratio (a zoom, another screen) fires no
    // resize in every browser: watched for the ratio in force.
    const watchRatio = () => {
        window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`)
            .addEventListener("change", () => {
                fit();
                watchRatio();
            }, {once: true});
    };
    watchRatio();

    const mouse = {x: 0, y: 0};
    canvas.addEventListener("pointermove", (event) => {
        mouse.x = Math.floor((event.offsetX * canvas.width) / canvas.clientWidth);
        mouse.y = Math.floor((event.offsetY * canvas.height) / canvas.clientHeight);
    });
    const given = []; // the characters given to the program
    window.addEventListener("keydown", (event) => {
        const key = glutKey(event);
        if (key === null || ended) {
            return;
        }
        // The program acts on Escape alone: every other key keeps what the
        // browser does with it (reload, find, zoom, scrolling, the address bar).
        if (key === ESCAPE) {
            event.preventDefault();
        }
        given.push(key);
        canvas.dataset.keys = given.slice(-KEYS_SHOWN).join(" ");
        run(() => runtime.call("keyboard", key, mouse.x, mouse.y));
    });
    const running =
        step === null
            ? RUNNING_LINE
            : `Frame ${step} is held: the picture after ${step} steps. Without ?step= the page ` +
              "runs the animation.";
    const showFocus = () => {
        if (!ended) {
            say(document.hasFocus() ? running : "Click the animation to give it the keyboard.");
        }
    };
    window.addEventListener("focus", showFocus);
    window.addEventListener("blur", showFocus);
    canvas.focus();
    showFocus();
    fit();

    // A lost context (a GPU reset, WEBGL_lose_context) pauses the animation
    // until the browser gives it back; it then goes on from the step it reached.
    canvas.addEventListener("webglcontextlost", (event) => {
        event.preventDefault(); // or it is never restored
        lost = true;
        canvas.dataset.lost = "";
        if (!ended) {
            say("The browser took the graphics context away: the animation waits for it.");
        }
    });
    canvas.addEventListener("webglcontextrestored", () => {
        lost = false;
        delete canvas.dataset.lost;
        runtime.restore();
        run(() => runtime.call("display")); // the step it reached, drawn again
        showFocus();
        if (step === null && !ended) {
            window.requestAnimationFrame(frame);
        }
    });

    if (step !== null) {
        // Frame N: N steps drawn into nothing, then one frame shown.
        run(() => {
            runtime.muted = true;
            for (let i = 0; i < step; ++i) {
                runtime.call("idle");
            }
            runtime.muted = false;
            runtime.call("display");
        });
        canvas.dataset.step = String(step);
        return;
    }
    // As GLUT does: the first picture from the display callback, then a step and
    // a picture from the idle callback for every frame shown.
    let shown = -1;
    function frame() {
        if (lost) {
            return; // the restore starts the frames again
        }
        run(() => {
            if (shown < 0) {
                runtime.call("display");
            } else {
                runtime.call("idle");
            }
        });
        if (ended) {
            return;
        }
        ++shown;
        canvas.dataset.step = String(shown);
        window.requestAnimationFrame(frame);
    }
    window.requestAnimationFrame(frame);
}

start().catch((error) => {
    console.error(error);
    canvas.dataset.error = error.message;
    say(`The program could not run: ${error.message}`);
});
