// page_driver.mjs - serves the web build's page on loopback and drives it in
// headless Chromium over the DevTools protocol, on a pipe
//
//   node page_driver.mjs BUNDLE OUT stills N...    OUT/step-N.png: the canvas at ?step=N
//   node page_driver.mjs BUNDLE OUT free FRAMES    the running page over FRAMES animation
//                                                  frames; OUT/free.png, the last one
//   node page_driver.mjs BUNDLE OUT keys           keys the program ignores (and whether the
//                                                  page cancelled them), then Escape, on the
//                                                  running page
//   node page_driver.mjs BUNDLE OUT keytable K...  each key K (KEY:CODE:KEYCODE:MODIFIERS:
//                                                  PRESSES, held for the presses) on the
//                                                  running page: the characters its program
//                                                  got; the page is opened again after a key
//                                                  that ends the program
//   node page_driver.mjs BUNDLE OUT lost           the running page's context lost (by
//                                                  WEBGL_lose_context) and restored;
//                                                  OUT/restored.png, a frame after
//   node page_driver.mjs BUNDLE OUT held-lost N... ?step=N's context lost and restored;
//                                                  OUT/held-N.png, the canvas two animation
//                                                  frames after
//   node page_driver.mjs BUNDLE OUT fit W H R N    ?step=N in a W x H tab at a device pixel
//                                                  ratio of R: where the canvas and the line
//                                                  are; OUT/fit.png, the canvas (in WebKit
//                                                  also the least width its window takes)
//   node page_driver.mjs BUNDLE OUT gif FILE       the animated GIF FILE as WebCodecs'
//                                                  ImageDecoder composites it: OUT/gif.rgba,
//                                                  every frame's RGBA one after another; its
//                                                  frame count, size and each frame's
//                                                  duration (in microseconds); or that the
//                                                  engine has no ImageDecoder
//   node page_driver.mjs BUNDLE OUT video FILE T...
//                                                  the WebM video FILE, served at /video.webm,
//                                                  in a muted <video> seeked to T seconds, a
//                                                  new element for each T (the Ith from 0):
//                                                  what canPlayType says of VP9's profiles 0
//                                                  and 1, and for each T the element's error
//                                                  or its duration, size and the frame's media
//                                                  time (with every presented one), named
//                                                  NAME-I; OUT/video-I.rgba, the frame drawn
//                                                  on a 2D canvas
//   node page_driver.mjs BUNDLE OUT play FILE      the WebM video FILE, served at /video.webm,
//                                                  in a muted <video> played from its start:
//                                                  the element's error, or its time, duration
//                                                  and size once it has ended; OUT/video.rgba,
//                                                  the frame it shows then
//   node page_driver.mjs BUNDLE OUT ratios W H N R...
//                                                  ?step=N in a W x H tab opened at the first
//                                                  ratio R, then changed to each next one:
//                                                  for each, the layout two animation frames
//                                                  after the change and OUT/ratio-I.png
//   node page_driver.mjs BUNDLE OUT screenshot N [W H]
//                                                  OUT/page.png: the whole page at ?step=N,
//                                                  in a 720 x 740 tab or W x H; its title,
//                                                  line and icon
//
// Prints what it saw as "name value" lines on standard output; exits with 1 and
// says why on standard error when the page fails or a wait times out. Chromium
// is VARNELLE_CHROMIUM, or chromium on PATH. With VARNELLE_BROWSER=firefox the
// page runs in Firefox (VARNELLE_FIREFOX, or firefox-esr on PATH) on an Xvfb of
// its own instead: stills, free, keys, lost, held-lost, gif, video and play. With
// VARNELLE_BROWSER=webkit it runs in WebKitGTK's MiniBrowser (VARNELLE_MINIBROWSER,
// or Debian's), driven by VARNELLE_WEBKIT_DRIVER (or WebKitWebDriver on PATH),
// on an Xvfb of its own: those, keytable and fit.
import {spawn} from "node:child_process";
import {mkdtempSync, readFileSync, rmSync, writeFileSync, realpathSync} from "node:fs";
import {createServer} from "node:http";
import {tmpdir} from "node:os";
import {extname, join, sep} from "node:path";

import {launchFirefox} from "./firefox.mjs";
import {launchWebKit} from "./webkit.mjs";

const WAIT_MS = 30000;
const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".wasm": "application/wasm",
    ".png": "image/png",
};

const [bundle, out, scenario, ...args] = process.argv.slice(2);
if (!bundle || !out || !scenario) {
    console.error("usage: node page_driver.mjs BUNDLE OUT SCENARIO [ARG]... (the scenarios are listed above)");
    process.exit(2);
}

// A body as a browser's media player asks for it: the whole, or the one range
// of bytes that a Range header names ("bytes=FIRST-[LAST]" or "bytes=-COUNT").
// Each with its length, as node would otherwise send it in chunks of unsaid
// size, which WebKit's player takes for a stream it cannot seek in.
function sendBody(request, response, headers, body) {
    const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range || "");
    if (!range || (range[1] === "" && range[2] === "")) {
        response.writeHead(200, {...headers, "Accept-Ranges": "bytes", "Content-Length": body.length});
        response.end(body);
        return;
    }
    const [first, last] = range[1] === ""
        ? [Math.max(0, body.length - Number(range[2])), body.length - 1]
        : [Number(range[1]), Math.min(body.length - 1, range[2] === "" ? Infinity : Number(range[2]))];
    if (first > last) {
        response.writeHead(416, {"Content-Range": `bytes */${body.length}`});
        response.end();
        return;
    }
    response.writeHead(206, {...headers, "Accept-Ranges": "bytes", "Content-Length": last + 1 - first,
                             "Content-Range": `bytes ${first}-${last}/${body.length}`});
    response.end(body.subarray(first, last + 1));
}

// The bundle's files and nothing else: no listing, no path out of the folder;
// and `extra`'s files (path: [file, type]) at their paths.
function serve(folder, extra = {}) {
    const root = realpathSync(folder);
    const server = createServer((request, response) => {
        const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
        const file = join(root, name === "/" ? "index.html" : name);
        try {
            if (Object.hasOwn(extra, name)) {
                const [path, type] = extra[name];
                sendBody(request, response, {"Content-Type": type, "Cache-Control": "no-store"},
                         readFileSync(path));
                return;
            }
            if (!file.startsWith(root + sep) || !(extname(file) in TYPES)) {
                throw new Error("not served");
            }
            const body = readFileSync(file);
            response.writeHead(200, {"Content-Type": TYPES[extname(file)], "Cache-Control": "no-store",
                                     "Content-Length": body.length});
            response.end(body);
        } catch {
            response.writeHead(404);
            response.end();
        }
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Chromium with its DevTools protocol on descriptors 3 (to it) and 4 (from it).
function launch(profile) {
    const flags = [
        "--headless",
        "--remote-debugging-pipe",
        "--enable-unsafe-swiftshader", // WebGL on the CPU
        "--use-angle=swiftshader",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--disable-breakpad",
        "--window-size=800,800",
        `--user-data-dir=${profile}`,
    ];
    // Chromium will not start as root with its sandbox.
    if (process.getuid?.() === 0) {
        flags.push("--no-sandbox");
    }
    const browser = spawn(process.env.VARNELLE_CHROMIUM || "chromium", [...flags, "about:blank"], {
        stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
    });
    let errors = "";
    browser.stderr.on("data", (chunk) => {
        errors = (errors + chunk).slice(-4000);
    });
    const pending = new Map();
    let nextId = 1;
    let buffered = "";
    browser.stdio[4].on("data", (chunk) => {
        buffered += chunk;
        let end;
        while ((end = buffered.indexOf("\0")) >= 0) {
            const message = JSON.parse(buffered.slice(0, end));
            buffered = buffered.slice(end + 1);
            const waiter = pending.get(message.id);
            if (waiter) {
                pending.delete(message.id);
                if (message.error) {
                    waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
                } else {
                    waiter.resolve(message.result);
                }
            }
        }
    });
    const ended = new Promise((resolve, reject) => {
        browser.on("error", (error) => reject(new Error(`cannot start Chromium: ${error.message}`)));
        browser.on("exit", (code, signal) =>
            reject(new Error(`Chromium ended (${signal || code}): ${errors.trim()}`)));
    });
    // A browser that ends at once closes its pipes first: the failure is then
    // told in its own words, once it has exited, rather than as the pipe's.
    for (const pipe of [browser.stdio[3], browser.stdio[4]]) {
        pipe.on("error", () => {});
    }
    ended.catch(() => {});
    const send = (method, params = {}, sessionId = undefined) => {
        const id = nextId++;
        browser.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + "\0");
        const reply = new Promise((resolve, reject) => pending.set(id, {resolve, reject, method}));
        return Promise.race([reply, ended]);
    };
    return {browser, send};
}

// Evaluates `expression` in the page and gives its value, awaiting a promise.
async function evaluate(send, session, expression) {
    const result = await send(
        "Runtime.evaluate", {expression, awaitPromise: true, returnByValue: true}, session);
    if (result.exceptionDetails) {
        const details = result.exceptionDetails;
        throw new Error(details.exception?.description || details.text);
    }
    return result.result.value;
}

// An expression that resolves once `condition` (on the canvas `c`) holds, and
// rejects when the page reports an error or the wait runs out.
const until = (condition) => `new Promise((resolve, reject) => {
    const deadline = performance.now() + ${WAIT_MS};
    const poll = () => {
        const c = document.getElementById("screen");
        if (c && c.dataset.error) {
            reject(new Error("the page failed: " + c.dataset.error));
        } else if (c && (${condition})) {
            resolve(true);
        } else if (performance.now() > deadline) {
            reject(new Error("timed out waiting for ${condition.replace(/"/g, "'")}"));
        } else {
            setTimeout(poll, 5);
        }
    };
    poll();
})`;

// Resolves after `count` animation frames, with what the canvas showed then
// and the properties of the object `more` (an expression that may use the
// canvas `c`).
const afterFrames = (count, more = "{}") => `new Promise((resolve) => {
    const c = document.getElementById("screen");
    const start = Number(c.dataset.step);
    let frames = 0;
    const tick = () => {
        if (++frames < ${count}) {
            requestAnimationFrame(tick);
            return;
        }
        resolve({frames, steps: Number(c.dataset.step) - start, shown: Number(c.dataset.step),
                 exit: c.dataset.exitStatus ?? "none", png: c.toDataURL("image/png"), ...${more}});
    };
    requestAnimationFrame(tick);
})`;

// Where the canvas `c` and the line are, in CSS pixels (left, top, width,
// height), the canvas's backing store in device pixels, and the tab's ratio.
const LAYOUT = `(() => {
    const box = (e) => { const r = e.getBoundingClientRect();
                         return [r.left, r.top, r.width, r.height].join(" "); };
    const page = document.documentElement;
    return {inner: innerWidth + " " + innerHeight,
            scroll: page.scrollWidth + " " + page.scrollHeight,
            canvas: box(c), line: box(document.getElementById("line")),
            backing: c.width + " " + c.height, ratio: devicePixelRatio};
})()`;

// In a page's script: bytes as a string of one character a byte, for btoa,
// a slice at a time (a call takes only so many arguments).
const LATIN1 = `(bytes) => {
    let text = "";
    for (let p = 0; p < bytes.length; p += 0x8000) {
        text += String.fromCharCode(...bytes.subarray(p, p + 0x8000));
    }
    return text;
}`;

// In a page's script: the frame the <video> `v` shows, drawn on a 2D canvas of
// its size, as RGBA in base64.
const DRAWN_RGBA = `(v) => {
    const canvas = document.createElement("canvas");
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const context = canvas.getContext("2d", {willReadFrequently: true});
    context.drawImage(v, 0, 0);
    return btoa((${LATIN1})(context.getImageData(0, 0, canvas.width, canvas.height).data));
}`;

// Loads /video.webm into a muted <video>, seeks it to `time` (s) and draws the
// frame shown then on a 2D canvas of the video's size. Resolves with what the
// browser says the two VP9 profiles are (canPlayType), and either the element's
// error ("CODE MESSAGE") or the duration, the size, the frame's media time
// (from requestVideoFrameCallback, "none" where the browser has it not) and
// the canvas's RGBA in base64.
const VIDEO_FRAME = (time) => `(async () => {
    const v = document.createElement("video");
    const seen = {"plays-420": v.canPlayType('video/webm; codecs="vp09.00.10.08"') || "no",
                  "plays-444": v.canPlayType('video/webm; codecs="vp09.01.10.08"') || "no"};
    v.muted = true;
    v.preload = "auto";
    v.style = "position: fixed; left: 0; top: 0";
    document.body.append(v);
    // Each callback re-registers, so that the frame each presentation shows is known.
    const presented = [];
    const watch = "requestVideoFrameCallback" in v;
    if (watch) {
        const each = (now, metadata) => {
            presented.push(metadata.mediaTime);
            v.requestVideoFrameCallback(each);
        };
        v.requestVideoFrameCallback(each);
    }
    const event = (name) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("timed out waiting for the video's " + name)),
                                 ${WAIT_MS});
        const done = (f) => () => { clearTimeout(timer); v.removeEventListener("error", fail); f(); };
        const fail = done(() => reject(new Error("media error")));
        v.addEventListener(name, done(resolve), {once: true});
        v.addEventListener("error", fail, {once: true});
    });
    try {
        const loaded = event("loadeddata");
        v.src = "/video.webm";
        await loaded;
        // Each presentation comes once the frame is composited, after the
        // event: the first frame's is awaited before the seek, so that the
        // seek's is the next.
        const presentation = async (count) => {
            const deadline = performance.now() + ${WAIT_MS};
            while (watch && presented.length < count && performance.now() < deadline) {
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
        };
        await presentation(1);
        const before = presented.length;
        const seeked = event("seeked");
        v.currentTime = ${time};
        await seeked;
        await presentation(before + 1);
        seen.presented = presented.join(" ");
        seen.duration = String(v.duration);
        seen.size = v.videoWidth + " " + v.videoHeight;
        seen["media-time"] = watch && presented.length > before ? String(presented.at(-1)) : "none";
        seen.rgba = (${DRAWN_RGBA})(v);
    } catch (error) {
        if (!v.error) {
            throw error;
        }
        seen.error = v.error.code + " " + (v.error.message || "(no message)");
    }
    v.remove();
    return seen;
})()`;

// Loads /video.webm into a muted <video> and plays it from its start until it
// has ended. Resolves with the element's error ("CODE MESSAGE"), or its time
// and duration once ended and the frame it shows then (RGBA in base64); a
// video that stops short fails the wait, saying where and what it last heard.
const PLAYED = `(async () => {
    const v = document.createElement("video");
    v.muted = true;
    v.preload = "auto";
    v.style = "position: fixed; left: 0; top: 0";
    document.body.append(v);
    const heard = [];
    for (const name of ["waiting", "stalled", "pause", "error", "ended"]) {
        v.addEventListener(name, () => heard.push(name + " at " + v.currentTime + " s"));
    }
    const seen = {};
    try {
        await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(
                "timed out waiting for the video's end, at " + v.currentTime + " s of " + v.duration +
                " (" + (heard.join(", ") || "no event") + ")")), ${WAIT_MS});
            v.addEventListener("ended", () => { clearTimeout(timer); resolve(); }, {once: true});
            v.addEventListener("error", () => { clearTimeout(timer); reject(new Error("media error")); },
                               {once: true});
            v.src = "/video.webm";
            v.play().catch(() => {});
        });
        seen.time = String(v.currentTime);
        seen.duration = String(v.duration);
        seen.size = v.videoWidth + " " + v.videoHeight;
        seen.rgba = (${DRAWN_RGBA})(v);
    } catch (error) {
        if (!v.error) {
            throw error;
        }
        seen.error = v.error.code + " " + (v.error.message || "(no message)");
    }
    v.remove();
    return seen;
})()`;

const savePng = (file, dataUrl) =>
    writeFileSync(file, Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64"));

// Chromium's tab as the scenarios use it: navigate, evaluate, key, close; and
// its DevTools protocol for what only Chromium offers here.
async function launchChromium(profile) {
    const {browser, send} = launch(profile);
    const {targetId} = await send("Target.createTarget", {url: "about:blank"});
    const {sessionId} = await send("Target.attachToTarget", {targetId, flatten: true});
    await send("Page.enable", {}, sessionId);
    const cdp = (method, params = {}) => send(method, params, sessionId);
    return {
        name: "Chromium",
        keysWithModifiers: true,
        cdp,
        navigate: (url) => cdp("Page.navigate", {url}),
        evaluate: (expression) => evaluate(send, sessionId, expression),
        // `modifiers` as the protocol counts them: 1 Alt, 2 Ctrl, 8 Shift. Held
        // for `presses`: the repeats come as the keyboard's auto-repeat.
        async key(key, code, keyCode, text, modifiers = 0, presses = 1) {
            const event = {key, code, windowsVirtualKeyCode: keyCode, modifiers};
            for (let i = 0; i < presses; ++i) {
                const down = {...event, autoRepeat: i > 0};
                await cdp("Input.dispatchKeyEvent",
                          text ? {type: "keyDown", text, ...down} : {type: "rawKeyDown", ...down});
            }
            await cdp("Input.dispatchKeyEvent", {type: "keyUp", ...event});
        },
        // Closed through the protocol, so that its helper processes end with it
        // and stop writing into the profile; killed if that does not answer.
        async close() {
            const gone = new Promise((resolve) => browser.once("exit", resolve));
            if (browser.exitCode === null && browser.signalCode === null) {
                const closing = send("Browser.close").catch(() => {});
                const timer = setTimeout(() => browser.kill("SIGKILL"), 5000);
                await Promise.all([closing, gone]);
                clearTimeout(timer);
            }
        },
    };
}

async function main() {
    // The video scenario's file, on the page's own origin.
    const server = await serve(bundle, scenario === "video" || scenario === "play"
        ? {"/video.webm": [args[0], "video/webm"]} : {});
    const base = `http://127.0.0.1:${server.address().port}/`;
    const engine = process.env.VARNELLE_BROWSER || "chromium";
    const launchers = {chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit};
    if (!Object.hasOwn(launchers, engine)) {
        throw new Error(`no engine "${engine}" (chromium, firefox or webkit)`);
    }
    const profile = mkdtempSync(join(tmpdir(), `varnelle-${engine}-`));
    let page = null;
    try {
        // WebKit's pixel ratio is its display's, set as it starts, on a
        // screen that holds the largest tab.
        const options = scenario === "fit" && engine === "webkit"
            ? {scale: Number(args[2]),
               screen: [Math.max(1024, Number(args[0])), Math.max(1024, Number(args[1]) + 100)]}
            : {};
        page = await launchers[engine](profile, options);
        const open = async (query) => {
            await page.navigate(base + query);
            await page.evaluate(until("c.dataset.step !== undefined"));
        };
        const key = page.key;
        // The page's context lost by WEBGL_lose_context, `whileLost` run, and
        // the context restored; resolves once the page has heard of each.
        const loseAndRestore = async (whileLost = async () => {}) => {
            // Kept: a lost context gives no extensions.
            await page.evaluate(`(window.loser = document.getElementById("screen")
                .getContext("webgl2").getExtension("WEBGL_lose_context")).loseContext()`);
            await page.evaluate(until(`c.dataset.lost !== undefined`));
            await whileLost();
            await page.evaluate("window.loser.restoreContext()");
            await page.evaluate(until(`c.dataset.lost === undefined`));
        };
        // The DevTools protocol, for the scenarios that need it.
        const cdp = (method, params) => {
            if (!page.cdp) {
                throw new Error(`scenario "${scenario}" needs Chromium's DevTools protocol`);
            }
            return page.cdp(method, params);
        };

        if (scenario === "stills") {
            for (const step of args) {
                await open(`?step=${step}`);
                await page.evaluate(until(`c.dataset.step === "${step}"`));
                const png = await page.evaluate(
                    `document.getElementById("screen").toDataURL("image/png")`);
                savePng(join(out, `step-${step}.png`), png);
                console.log(`still ${step}`);
            }
        } else if (scenario === "free") {
            await open("");
            const seen = await page.evaluate(afterFrames(Number(args[0])));
            savePng(join(out, "free.png"), seen.png);
            console.log(`frames ${seen.frames}\nsteps ${seen.steps}\nshown ${seen.shown}`);
        } else if (scenario === "keys") {
            await open("");
            // Heard after the page's own listener: whether it cancelled the key.
            await page.evaluate(`(() => {
                window.cancelled = [];
                window.addEventListener("keydown", (e) =>
                    window.cancelled.push(e.key + ":" + e.defaultPrevented));
            })()`);
            await key("a", "KeyA", 65, "a");
            // Keys the browser acts on where the page lets it: Chromium's
            // headless tab and MiniBrowser's window do nothing with them,
            // Firefox's window would (Quick Find on "/").
            if (!page.actsOnKeys) {
                await key(" ", "Space", 32, " ");
                await key("/", "Slash", 191, "/");
                await key("Enter", "Enter", 13, "\r");
                await key("Backspace", "Backspace", 8);
                await key("f", "KeyF", 70, "", 2); // Ctrl+F, find
                await key("=", "Equal", 187, "", 2); // Ctrl+=, zoom
            }
            const afterLetter = await page.evaluate(afterFrames(10));
            console.log(`letter-steps ${afterLetter.steps}\nletter-exit ${afterLetter.exit}`);
            await key("Escape", "Escape", 27);
            await page.evaluate(until("c.dataset.exitStatus !== undefined"));
            const ended = await page.evaluate(afterFrames(10));
            savePng(join(out, "ended.png"), ended.png);
            const line = await page.evaluate(`document.getElementById("line").textContent`);
            console.log(`escape-steps ${ended.steps}\nescape-exit ${ended.exit}\nshown ${ended.shown}`);
            console.log(`line ${line}`);
            console.log(`cancelled ${await page.evaluate("window.cancelled.join(' ')")}`);
        } else if (scenario === "keytable") {
            if (!page.keysWithModifiers) {
                throw new Error("the key table needs key events with their modifiers, which " +
                                `${page.name}'s driver gives not`);
            }
            await open("");
            const got = [];
            for (const given of args) {
                // KEY may itself be ":"; the rest are numbers and a name.
                const [presses, modifiers, keyCode, code] = given.split(":").reverse();
                const name = given.slice(0, given.length - presses.length - modifiers.length -
                                                keyCode.length - code.length - 4);
                const text = name.length === 1 && (Number(modifiers) & 2) === 0 ? name : "";
                await key(name, code, Number(keyCode), text, Number(modifiers), Number(presses));
                const seen = await page.evaluate(`(() => {
                    const c = document.getElementById("screen");
                    return {keys: c.dataset.keys ?? "", exit: c.dataset.exitStatus ?? ""};
                })()`);
                const last = seen.keys.split(" ").slice(-Number(presses));
                got.push(...last.map((k) => (seen.exit === "" ? k : `${k}!${seen.exit}`)));
                if (seen.exit !== "") {
                    await open("");
                }
            }
            console.log(`got ${got.join(" ")}`);
        } else if (scenario === "lost") {
            await open("");
            await page.evaluate(afterFrames(10));
            await loseAndRestore(async () => {
                const before = await page.evaluate(afterFrames(1));
                const during = await page.evaluate(afterFrames(20));
                const line = await page.evaluate(`document.getElementById("line").textContent`);
                console.log(`lost-steps ${during.shown - before.shown}\nlost-line ${line}`);
            });
            const after = await page.evaluate(afterFrames(10));
            savePng(join(out, "restored.png"), after.png);
            console.log(`restored-steps ${after.steps}\nshown ${after.shown}`);
        } else if (scenario === "held-lost") {
            for (const step of args) {
                await open(`?step=${step}`);
                await page.evaluate(until(`c.dataset.step === "${step}"`));
                await loseAndRestore();
                const after = await page.evaluate(afterFrames(2));
                savePng(join(out, `held-${step}.png`), after.png);
                console.log(`held-${step} ${after.shown}`);
            }
        } else if (scenario === "fit") {
            const [width, height, ratio, step] = args.map(Number);
            if (page.resize) {
                // A window of the tab's size; its ratio is the display's, as
                // the browser started.
                const {least} = await page.resize(width, height);
                console.log(`least-width ${least}`);
            } else {
                await cdp("Emulation.setDeviceMetricsOverride",
                          {width, height, deviceScaleFactor: ratio, mobile: false});
            }
            await open(`?step=${step}`);
            await page.evaluate(until(`c.dataset.step === "${step}"`));
            const seen = await page.evaluate(`(() => {
                const c = document.getElementById("screen");
                return {...${LAYOUT}, png: c.toDataURL("image/png")};
            })()`);
            savePng(join(out, "fit.png"), seen.png);
            for (const name of ["inner", "scroll", "canvas", "line", "backing"]) {
                console.log(`${name} ${seen[name]}`);
            }
        } else if (scenario === "gif") {
            // The page's loopback origin is a secure context, which WebCodecs needs.
            await open("?step=0");
            // An engine without WebCodecs' ImageDecoder says so, and which it is.
            const decoder = await page.evaluate("typeof ImageDecoder");
            if (decoder !== "function") {
                const engine = `${page.name} ${page.version || ""}`.trim();
                console.log(`no-decoder ${engine}: typeof ImageDecoder is "${decoder}"`);
                return;
            }
            const gif = readFileSync(args[0]).toString("base64");
            const decoded = await page.evaluate(`(async () => {
                const bytes = Uint8Array.from(atob("${gif}"), (c) => c.charCodeAt(0));
                const latin1 = ${LATIN1};
                const decoder = new ImageDecoder({data: bytes, type: "image/gif"});
                await decoder.tracks.ready;
                await decoder.completed;
                const count = decoder.tracks.selectedTrack.frameCount;
                const durations = [];
                let width = 0, height = 0, rgba = "";
                for (let i = 0; i < count; ++i) {
                    const {image} = await decoder.decode({frameIndex: i, completeFramesOnly: true});
                    width = image.codedWidth;
                    height = image.codedHeight;
                    const pixels = new Uint8Array(image.allocationSize());
                    await image.copyTo(pixels);
                    if (image.format.startsWith("BGR")) {
                        for (let p = 0; p < pixels.length; p += 4) {
                            [pixels[p], pixels[p + 2]] = [pixels[p + 2], pixels[p]];
                        }
                    } else if (!image.format.startsWith("RGB")) {
                        throw new Error("frame " + i + " is " + image.format + ", not RGB");
                    }
                    // RGBX and BGRX are opaque: their fourth byte is not alpha.
                    if (image.format.endsWith("X")) {
                        for (let p = 3; p < pixels.length; p += 4) {
                            pixels[p] = 255;
                        }
                    }
                    durations.push(image.duration);
                    image.close();
                    rgba += latin1(pixels);
                }
                decoder.close();
                return {count, width, height, durations: durations.join(" "), rgba: btoa(rgba)};
            })()`);
            writeFileSync(join(out, "gif.rgba"), Buffer.from(decoded.rgba, "base64"));
            console.log(`frames ${decoded.count}\nsize ${decoded.width} ${decoded.height}`);
            console.log(`durations ${decoded.durations}`);
        } else if (scenario === "video") {
            await open("?step=0");
            // A fresh element for each time: a seek whose frame is the one
            // shown already would present none.
            for (const [i, time] of args.slice(1).entries()) {
                const seen = await page.evaluate(VIDEO_FRAME(Number(time)));
                if (i === 0) {
                    console.log(`plays-420 ${seen["plays-420"]}\nplays-444 ${seen["plays-444"]}`);
                }
                for (const name of ["error", "duration", "size", "media-time", "presented"]) {
                    if (seen[name] !== undefined) {
                        console.log(`${name}-${i} ${seen[name]}`);
                    }
                }
                if (seen.rgba !== undefined) {
                    writeFileSync(join(out, `video-${i}.rgba`), Buffer.from(seen.rgba, "base64"));
                }
            }
        } else if (scenario === "play") {
            await open("?step=0");
            const seen = await page.evaluate(PLAYED);
            for (const name of ["error", "time", "duration", "size"]) {
                if (seen[name] !== undefined) {
                    console.log(`${name} ${seen[name]}`);
                }
            }
            if (seen.rgba !== undefined) {
                writeFileSync(join(out, "video.rgba"), Buffer.from(seen.rgba, "base64"));
            }
        } else if (scenario === "ratios") {
            const [width, height, step, ...ratios] = args.map(Number);
            const metrics = (ratio) => cdp("Emulation.setDeviceMetricsOverride",
                                           {width, height, deviceScaleFactor: ratio, mobile: false});
            await metrics(ratios[0]);
            await open(`?step=${step}`);
            await page.evaluate(until(`c.dataset.step === "${step}"`));
            for (const [i, ratio] of ratios.entries()) {
                if (i > 0) {
                    // The driver's own query for the ratio in force, which the
                    // browser tells of the change as it tells the page's.
                    await page.evaluate(`void (window.ratioChanged = new Promise((resolve) =>
                        matchMedia("(resolution: " + devicePixelRatio + "dppx)")
                            .addEventListener("change", resolve, {once: true})))`);
                    await metrics(ratio);
                    // Headless Chromium tells the media queries of an emulated
                    // ratio once it draws the tab, which a screenshot makes it do;
                    // a return to its own ratio of 1 it never tells.
                    await cdp("Page.captureScreenshot", {format: "png"});
                    await page.evaluate(`Promise.race([window.ratioChanged, new Promise((_, reject) =>
                        setTimeout(() => reject(new Error("the browser told no change of ratio to ${ratio}")),
                                   ${WAIT_MS}))])`);
                }
                // The page's own listener was told with the driver's, in the
                // same rendering of the tab.
                const seen = await page.evaluate(afterFrames(2, LAYOUT));
                savePng(join(out, `ratio-${i}.png`), seen.png);
                for (const name of ["ratio", "canvas", "backing"]) {
                    console.log(`${name}-${i} ${seen[name]}`);
                }
                console.log(`step-${i} ${seen.shown}`);
            }
        } else if (scenario === "screenshot") {
            // A small tab, the canvas and the line under it (or a tab of W x H).
            const [width, height] = args.length > 2 ? args.slice(1).map(Number) : [720, 740];
            await cdp("Emulation.setDeviceMetricsOverride",
                      {width, height, deviceScaleFactor: 1, mobile: false});
            await open(`?step=${args[0]}`);
            await page.evaluate(until(`c.dataset.step === "${args[0]}"`));
            const shot = await cdp("Page.captureScreenshot", {format: "png"});
            writeFileSync(join(out, "page.png"), Buffer.from(shot.data, "base64"));
            const title = await page.evaluate("document.title");
            console.log(`title ${title}`);
            const line = await page.evaluate(`document.getElementById("line").textContent`);
            console.log(`line ${line}`);
            const icon = await page.evaluate(`(async () => {
                const link = document.querySelector("link[rel=icon]");
                const response = await fetch(link.href);
                return response.status + " " + response.headers.get("Content-Type");
            })()`);
            console.log(`icon ${icon}`);
        } else {
            throw new Error(`no scenario "${scenario}"`);
        }
    } finally {
        if (page) {
            await page.close();
        }
        server.close();
        rmSync(profile, {recursive: true, force: true, maxRetries: 20, retryDelay: 50});
    }
}

main().catch((error) => {
    console.error(`page_driver: ${error.message}`);
    process.exit(1);
});
