// webkit.mjs - WebKitGTK's MiniBrowser on a private Xvfb, driven through
// WebKitWebDriver: W3C WebDriver, JSON over HTTP on a loopback port, which
// node's fetch speaks with no npm package. WebKitGTK has no headless mode.
import {spawn} from "node:child_process";
import {existsSync, readFileSync, readdirSync, readlinkSync} from "node:fs";
import {homedir} from "node:os";
import {join} from "node:path";

import {diesWithUs, startXvfb} from "./xvfb.mjs";

const START_MS = 30000;
// MiniBrowser where Debian's libwebkit2gtk-4.1-0 puts it, in the folder of
// its architecture's libraries; the first, where there are several.
function debiansMiniBrowser() {
    const under = (folder) => join("/usr/lib", folder, "webkit2gtk-4.1", "MiniBrowser");
    let folders = [];
    try {
        folders = readdirSync("/usr/lib").filter((folder) => existsSync(under(folder)));
    } catch {
        // no /usr/lib
    }
    return under(folders[0] || "x86_64-linux-gnu");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The loopback port that process `pid` listens on, from the kernel's table of
// sockets; 0 while it listens on none. The driver is given port 0, so that
// the kernel picks a free one, and names it nowhere else.
function listeningPort(pid) {
    const sockets = new Set();
    try {
        for (const fd of readdirSync(`/proc/${pid}/fd`)) {
            try {
                const link = readlinkSync(`/proc/${pid}/fd/${fd}`);
                if (link.startsWith("socket:[")) {
                    sockets.add(link.slice(8, -1));
                }
            } catch {
                // closed meanwhile
            }
        }
    } catch {
        return 0;
    }
    // sl local_address rem_address st ... inode; 0A is LISTEN.
    for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
        const fields = line.trim().split(/\s+/);
        if (fields.length > 9 && fields[3] === "0A" && sockets.has(fields[9])) {
            return parseInt(fields[1].split(":")[1], 16);
        }
    }
    return 0;
}

// How many of process `pid`'s children are alive (not yet reaped zombies
// left out), from each of its threads' list of children.
function liveChildren(pid) {
    let alive = 0;
    try {
        for (const task of readdirSync(`/proc/${pid}/task`)) {
            for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ")) {
                try {
                    // pid (comm) state ...: the state follows the last ")".
                    const stat = child ? readFileSync(`/proc/${child}/stat`, "utf8") : "";
                    alive += stat !== "" && stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
                } catch {
                    // reaped meanwhile
                }
            }
        }
    } catch {
        // the driver has ended
    }
    return alive;
}

// WebDriver's keys: the named ones and the modifiers are characters of its own.
const WEBDRIVER_KEYS = {Escape: "\uE00C", Enter: "\uE007", Backspace: "\uE003", Tab: "\uE004",
                        Delete: "\uE017"};
const MODIFIERS = [[1, "\uE00A"], [2, "\uE009"], [8, "\uE008"]]; // Alt, Control, Shift

// MiniBrowser with `profile`, a fresh folder, as its home, on a display of
// `screen` ([width, height]) whose pixels are `scale` device pixels a CSS
// pixel (GTK's scale, a whole number); the same methods as the Chromium
// driver's page, and `resize` (the window's size for a tab of CSS pixels).
export async function launchWebKit(profile, {screen = [1024, 1024], scale = 1} = {}) {
    const {xvfb, display} = await startXvfb(screen[0] * scale, screen[1] * scale);
    // The session's browser inherits the driver's environment: its settings
    // and data go into the profile, and the caches that GL and GStreamer
    // keep for every program (compiled shaders, the plugins' registry, which
    // each start would otherwise make again) stay the user's.
    const env = {...process.env, DISPLAY: display, GDK_SCALE: String(scale), GDK_BACKEND: "x11",
                 HOME: profile, XDG_CONFIG_HOME: join(profile, "config"),
                 XDG_DATA_HOME: join(profile, "data"),
                 XDG_CACHE_HOME: process.env.XDG_CACHE_HOME || join(homedir(), ".cache")};
    delete env.WAYLAND_DISPLAY;
    // Its own process group, so that the browser's processes end with it.
    const [program, ...args] =
        diesWithUs([process.env.VARNELLE_WEBKIT_DRIVER || "WebKitWebDriver", "--port=0"]);
    const driver = spawn(program, args, {env, detached: true, stdio: ["ignore", "ignore", "pipe"]});
    let errors = "";
    driver.stderr.on("data", (chunk) => {
        errors = (errors + chunk).slice(-4000);
    });
    const ended = new Promise((resolve, reject) => {
        driver.on("error", (error) => reject(new Error(`cannot start WebKitWebDriver: ${error.message}`)));
        driver.on("exit", (code, signal) =>
            reject(new Error(`WebKitWebDriver ended (${signal || code}): ${errors.trim()}`)));
    });
    ended.catch(() => {});
    const stop = () => {
        try {
            process.kill(-driver.pid, "SIGKILL");
        } catch {
            // gone already
        }
        xvfb.kill("SIGKILL");
    };

    if (driver.pid === undefined) {
        xvfb.kill("SIGKILL");
        await ended;
    }
    let port = 0;
    const start = Date.now();
    while ((port = listeningPort(driver.pid)) === 0) {
        if (Date.now() - start > START_MS) {
            stop();
            throw new Error(`WebKitWebDriver opened no port: ${errors.trim()}`);
        }
        await Promise.race([ended, sleep(10)]).catch((error) => {
            stop();
            throw error;
        });
    }

    // A command: its value, or its error in WebDriver's words.
    const origin = `http://127.0.0.1:${port}`;
    const call = async (method, path, body = undefined) => {
        const reply = (async () => {
            const response = await fetch(origin + path, {
                method, headers: {"Content-Type": "application/json; charset=utf-8"},
                body: body === undefined ? undefined : JSON.stringify(body),
            });
            const {value} = await response.json();
            if (!response.ok) {
                throw new Error(`${method} ${path.replace(/^\/session\/[^/]+/, "")}: ` +
                                `${value.error}: ${value.message}`);
            }
            return value;
        })();
        return Promise.race([reply, ended]);
    };
    // The driver starts the browser for the session and waits for it for
    // minutes, even once it has ended: a browser that ends first (its words
    // are on the driver's standard error, which it inherits) fails the start
    // at once, and one that never answers within START_MS.
    let session, version;
    let watch;
    try {
        const binary = process.env.VARNELLE_MINIBROWSER || debiansMiniBrowser();
        const browserEnded = new Promise((resolve, reject) => {
            let seen = false;
            const deadline = Date.now() + START_MS;
            watch = setInterval(() => {
                // One that ends at once may be reaped between two looks,
                // but has said why.
                const alive = liveChildren(driver.pid);
                seen ||= alive > 0 || errors !== "";
                if ((seen && alive === 0) || Date.now() > deadline) {
                    reject(new Error(`${seen ? "the browser ended" : "no browser answered"} before ` +
                                     `its session began: ${errors.trim() || "it said nothing"}`));
                }
            }, 5);
        });
        const created = await Promise.race([
            call("POST", "/session", {capabilities: {alwaysMatch: {
                "webkitgtk:browserOptions": {binary, args: ["--automation"]}}}}),
            browserEnded]);
        clearInterval(watch);
        session = `/session/${created.sessionId}`;
        version = created.capabilities.browserVersion;
        await call("POST", `${session}/timeouts`, {script: 60000, pageLoad: 60000});
    } catch (error) {
        clearInterval(watch);
        stop();
        throw error;
    }

    return {
        name: "WebKit",
        version, // WebKitGTK's
        keysWithModifiers: true,
        navigate: (url) => call("POST", `${session}/url`, {url}),
        async evaluate(expression) {
            const result = await call("POST", `${session}/execute/sync`, {
                script: `return Promise.resolve().then(() => (${expression})).then(
                             (value) => ({value}), (error) => ({error: String(error)}));`,
                args: [],
            });
            if (result.error) {
                throw new Error(result.error);
            }
            return result.value;
        },
        // `modifiers` as Chromium's protocol counts them (1 Alt, 2 Ctrl, 8
        // Shift), held around the key, which is pressed `presses` times: a
        // key held down is no auto-repeat here, as WebKit's driver gives no
        // second keydown for a key already down, so each is let go again.
        key(key, code, keyCode, text, modifiers = 0, presses = 1) {
            const value = WEBDRIVER_KEYS[key] || key;
            const held = MODIFIERS.filter(([bit]) => modifiers & bit).map(([, name]) => name);
            const actions = [
                ...held.map((name) => ({type: "keyDown", value: name})),
                ...Array.from({length: presses},
                              () => [{type: "keyDown", value}, {type: "keyUp", value}]).flat(),
                ...held.reverse().map((name) => ({type: "keyUp", value: name})),
            ];
            return call("POST", `${session}/actions`,
                        {actions: [{type: "key", id: "keyboard", actions}]});
        },
        // The window sized so that the page gets `width` x `height` CSS
        // pixels, with the toolbar's room added. Gives the least width the
        // window takes (the toolbar's) and the page's size it then has.
        async resize(width, height) {
            const rect = (size) => call("POST", `${session}/window/rect`, size);
            const {width: least} = await rect({width: 1, height: 1});
            await rect({width, height});
            const [w, h] = await this.evaluate("[innerWidth, innerHeight]");
            await rect({width: 2 * width - w, height: 2 * height - h});
            return {least, inner: await this.evaluate("[innerWidth, innerHeight]")};
        },
        // The session ended, which closes the browser; then whatever is left
        // of its processes killed, and the display with them.
        async close() {
            let timer;
            await Promise.race([call("DELETE", session).catch(() => {}),
                                new Promise((resolve) => (timer = setTimeout(resolve, 5000)))]);
            clearTimeout(timer);
            stop();
        },
    };
}
