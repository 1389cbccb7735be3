// firefox.mjs - Firefox on a private Xvfb, driven over Marionette: its
// protocol is length-prefixed JSON on a loopback socket, which node's net
// module speaks with no npm package. Headless Firefox gives a page no WebGL2
// here, so it has a display of its own, and Mesa draws.
import {spawn} from "node:child_process";
import {existsSync, readFileSync, writeFileSync} from "node:fs";
import {connect} from "node:net";
import {join} from "node:path";

import {startXvfb} from "./xvfb.mjs";

const START_MS = 30000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The preferences of a fresh profile: Marionette on a port of its choosing
// (written to the profile), and nothing that reaches the network or asks.
const PREFERENCES = {
    "marionette.port": 0,
    "browser.shell.checkDefaultBrowser": false,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": false,
    "toolkit.telemetry.reportingpolicy.firstRun": false,
    "app.update.auto": false,
    "app.update.disabledForTesting": true,
    "browser.safebrowsing.malware.enabled": false,
    "browser.safebrowsing.phishing.enabled": false,
    "extensions.update.enabled": false,
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
    "browser.newtabpage.enabled": false,
};

// Firefox in kiosk mode (the page fills the screen) with `profile`, a fresh
// folder; the same methods as the Chromium driver's page.
export async function launchFirefox(profile) {
    writeFileSync(join(profile, "user.js"),
                  Object.entries(PREFERENCES)
                      .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`)
                      .join("\n"));
    const {xvfb, display} = await startXvfb();
    const browser = spawn(process.env.VARNELLE_FIREFOX || "firefox-esr",
                          ["--marionette", "--no-remote", "--kiosk", "--profile", profile, "about:blank"],
                          {env: {...process.env, DISPLAY: display, MOZ_CRASHREPORTER_DISABLE: "1"},
                           stdio: ["ignore", "ignore", "pipe"]});
    let errors = "";
    browser.stderr.on("data", (chunk) => {
        errors = (errors + chunk).slice(-4000);
    });
    const ended = new Promise((resolve, reject) => {
        browser.on("error", (error) => reject(new Error(`cannot start Firefox: ${error.message}`)));
        browser.on("exit", (code, signal) =>
            reject(new Error(`Firefox ended (${signal || code}): ${errors.trim()}`)));
    });
    ended.catch(() => {});
    const stop = () => {
        browser.kill("SIGKILL");
        xvfb.kill("SIGKILL");
    };

    const portFile = join(profile, "MarionetteActivePort");
    const start = Date.now();
    while (!existsSync(portFile) || readFileSync(portFile, "utf8").trim() === "") {
        if (Date.now() - start > START_MS) {
            stop();
            throw new Error(`Firefox opened no Marionette port: ${errors.trim()}`);
        }
        await sleep(50);
    }
    const socket = connect(Number(readFileSync(portFile, "utf8")), "127.0.0.1");
    const pending = new Map();
    let nextId = 1;
    let buffered = Buffer.alloc(0);
    let hello = null;
    const greeted = new Promise((resolve) => (hello = resolve));
    socket.on("data", (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        for (;;) {
            const colon = buffered.indexOf(":");
            const length = colon < 0 ? -1 : Number(buffered.subarray(0, colon).toString());
            if (colon < 0 || buffered.length < colon + 1 + length) {
                return;
            }
            const message = JSON.parse(buffered.subarray(colon + 1, colon + 1 + length).toString());
            buffered = buffered.subarray(colon + 1 + length);
            if (!Array.isArray(message)) {
                hello(message);
                continue;
            }
            // [1, id, error, result]
            const waiter = pending.get(message[1]);
            if (waiter) {
                pending.delete(message[1]);
                if (message[2]) {
                    waiter.reject(new Error(`${waiter.name}: ${message[2].message || message[2].error}`));
                } else {
                    waiter.resolve(message[3]);
                }
            }
        }
    });
    const send = (name, params = {}) => {
        const id = nextId++;
        const text = JSON.stringify([0, id, name, params]);
        socket.write(`${Buffer.byteLength(text)}:${text}`);
        const reply = new Promise((resolve, reject) => pending.set(id, {resolve, reject, name}));
        return Promise.race([reply, ended]);
    };
    await Promise.race([greeted, ended]);
    await send("WebDriver:NewSession", {capabilities: {alwaysMatch: {"moz:webdriverClick": true}}});
    await send("WebDriver:SetTimeouts", {script: 60000, pageLoad: 60000});

    // WebDriver's keys: the named ones are characters of its own.
    const WEBDRIVER_KEYS = {Escape: "\uE00C", Enter: "\uE007", Backspace: "\uE003", Tab: "\uE004"};
    return {
        name: "Firefox",
        actsOnKeys: true,
        navigate: (url) => send("WebDriver:Navigate", {url}),
        async evaluate(expression) {
            const result = await send("WebDriver:ExecuteAsyncScript", {
                script: `const done = arguments[arguments.length - 1];
                         Promise.resolve().then(() => (${expression})).then(
                             (value) => done({value}), (error) => done({error: String(error)}));`,
                args: [],
            });
            if (result.value.error) {
                throw new Error(result.value.error);
            }
            return result.value.value;
        },
        key(key) {
            const value = WEBDRIVER_KEYS[key] || key;
            return send("WebDriver:PerformActions", {
                actions: [{type: "key", id: "keyboard",
                           actions: [{type: "keyDown", value}, {type: "keyUp", value}]}],
            });
        },
        async close() {
            const gone = new Promise((resolve) => browser.once("exit", resolve));
            if (browser.exitCode === null && browser.signalCode === null) {
                send("Marionette:Quit", {flags: ["eForceQuit"]}).catch(() => {});
                const timer = setTimeout(() => browser.kill("SIGKILL"), 5000);
                await gone;
                clearTimeout(timer);
            }
            socket.destroy();
            xvfb.kill("SIGTERM");
        },
    };
}
