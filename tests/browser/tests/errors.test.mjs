// Where the page tells why the user's own action failed, and for how long: in the open
// dialog while one is open, else in the error notice, scrolled into view; it stays until
// the user's next action, whatever the polls find meanwhile. At a narrow and a wide window.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  mappingButton, launchBrowser, nextPoll, pageCalls, posted, screenshot, SUITE_TIMEOUT_MS, text, unseen, visible,
  waitFor, withConsole,
} from "../lib/harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const WIDTHS = [480, 1400];
// Enough mappings that the page is longer than the window at both widths.
const PORTS = [8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087];
const portArgs = PORTS.flatMap((port) => ["--http", String(port)]);
const LAST = PORTS.at(-1);

// Longer than the old 5 s hold: the polls of that time do not take the message away.
async function pollsLeave(page, selector, message, where) {
  for (let poll = 1; poll <= 3; poll++) {
    await nextPoll(page);
    assert.equal(await text(page, selector), message, `${where}: after poll ${poll}`);
    assert.equal(await unseen(page, selector), "", `${where}: in view after poll ${poll}`);
  }
}

const scrollY = (page) => page.evaluate(() => window.scrollY);

describe("where errors are told", { timeout: SUITE_TIMEOUT_MS }, () => {
  for (const width of WIDTHS) {
    test(`in the open dialog, which stays open, at ${width} px`, async () => {
      await withConsole(browser, { gw: null, args: portArgs, width, height: 900 }, async ({ page }) => {
        // The last row's dialog: the page is scrolled down to it and locked.
        await page.click(mappingButton("edit", LAST));
        const scrolled = await scrollY(page);
        assert.ok(scrolled > 0, "the row is below the first screen");

        await pageCalls(page);
        await page.fill("#editPort", "70000");
        await page.click("#saveMapping");
        const invalid = "端口范围是 1 到 65535。";
        assert.equal(await text(page, "#mappingError"), invalid);
        assert.equal(await unseen(page, "#mappingError"), "", "the invalid edit's message");
        assert.equal(await visible(page, "#mappingModal"), true);
        assert.equal(await visible(page, "#error"), false, "not behind the backdrop as well");
        assert.equal(await scrollY(page), scrolled, "the page behind stays where it was");
        assert.deepEqual(await pageCalls(page), []);
        await screenshot(page, `dialog-error-${width}`, { fullPage: false });
        await pollsLeave(page, "#mappingError", invalid, "the invalid edit");

        // Another mapping's port: the next action's message replaces it.
        await page.fill("#editPort", String(PORTS[0]));
        await page.press("#editPort", "Enter");
        assert.equal(await text(page, "#mappingError"), "这个端口已经添加。");
        assert.equal(await unseen(page, "#mappingError"), "", "the duplicate port's message");
        // Closing the dialog is the next action: the message goes with it.
        await page.click("#cancelMapping");
        assert.equal(await visible(page, "#mappingModal"), false);
        assert.equal(await visible(page, "#error"), false);
        await page.click(mappingButton("edit", LAST));
        assert.equal(await visible(page, "#mappingError"), false, "a dialog opens without an old message");
        await page.keyboard.press("Escape");

        // The client's refusal of an over-long password, and the page's own check.
        await page.click(mappingButton("password", LAST));
        await page.fill("#accessPassword", "密".repeat(43));
        await posted(page, "/api/access", () => page.click("#savePassword"));
        const tooLong = "访问密码最长 128 个字符";
        await waitFor("the refusal", async () => (await text(page, "#passwordError")) === tooLong);
        assert.equal(await unseen(page, "#passwordError"), "", "the over-long password's refusal");
        assert.equal(await visible(page, "#passwordModal"), true);
        assert.equal(await page.inputValue("#accessPassword"), "密".repeat(43), "what was typed stays");
        assert.equal(await visible(page, "#error"), false);
        await pollsLeave(page, "#passwordError", tooLong, "the over-long password");

        await page.fill("#accessPassword", "");
        await page.press("#accessPassword", "Enter");
        const empty = "请输入访问密码，或使用“清除密码”。";
        assert.equal(await text(page, "#passwordError"), empty);
        assert.equal(await unseen(page, "#passwordError"), "", "the empty password's message");
        await page.keyboard.press("Escape");
        assert.equal(await visible(page, "#passwordModal"), false);
        await page.click(mappingButton("password", LAST));
        assert.equal(await visible(page, "#passwordError"), false, "Escape took the message away");
      });
    });

    test(`in the notice, scrolled into view, at ${width} px`, async () => {
      await withConsole(browser, { gw: null, args: portArgs, width, height: 900 }, async ({ client, page }) => {
        // The user scrolls down to the new-mapping panel: the notice's place is out of view.
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        assert.ok(await page.locator(".head").evaluate((head) => head.getBoundingClientRect().bottom < 48),
          "the notice's place is scrolled away");
        await page.fill("#port", String(PORTS[1]));
        await page.click("#add");
        const duplicate = "这个端口已经添加。";
        assert.equal(await text(page, "#error"), duplicate);
        assert.equal(await unseen(page, "#error"), "", "the duplicate port's message");
        await screenshot(page, `notice-error-${width}`, { fullPage: false });
        await pollsLeave(page, "#error", duplicate, "the duplicate port");

        // A refusal by the client, told after the reply, is brought into view as well.
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.fill("#customSub", "admin");
        assert.notEqual(await unseen(page, "#error"), "", "the notice is scrolled away again");
        await posted(page, "/api/subdomain", () => page.click("#saveDomain"));
        const reserved = "这个名字已被系统保留，请换一个";
        await waitFor("the refusal", async () => (await text(page, "#error")) === reserved);
        assert.equal(await unseen(page, "#error"), "", "the device name's refusal");
        await pollsLeave(page, "#error", reserved, "the device name's refusal");

        // What a poll finds comes under it; the action's message stays.
        await client.stop();
        await nextPoll(page);
        const unanswered = "读取客户端状态失败，请确认 Quillmar 正在运行。";
        assert.deepEqual(await page.locator("#error > div").allTextContents(), [reserved, unanswered]);
        assert.equal(await unseen(page, "#error"), "");

        // The next action takes its own message away, and the poll's stays.
        await page.fill("#customSub", "lantern");
        await page.click("#saveDomain");
        await waitFor("the failure", async () =>
          (await page.locator("#error > div").allTextContents()).join("|") === `保存域名失败|${unanswered}`);
        await page.click(mappingButton("edit", PORTS[0]));
        assert.equal(await text(page, "#error"), unanswered);
      });
    });
  }

  test("a refused change of the gateway certificate is told beside the certificate notice", async () => {
    await withConsole(browser, { gw: null, args: portArgs, width: 1400, height: 900 }, async ({ page }) => {
      // The client's document as it reads after a certificate change, and a trust reset
      // that the client refuses because it cannot save the key file.
      const certificate = "网关证书已更新，请在 Quillmar 页面确认更新后重新连接。";
      await page.route("**/api/state", async (route) => {
        const reply = await route.fetch();
        route.fulfill({ response: reply, json: { ...(await reply.json()), connection_error: certificate } });
      });
      const refusal = "更新网关证书失败: 保存密钥文件失败";
      await page.route("**/api/trust/reset", (route) => route.fulfill({ json: { ok: false, error: refusal } }));
      await nextPoll(page);
      assert.equal(await text(page, "#error"), certificate);

      await page.click("#resetTrust");
      await waitFor("the refusal", async () => (await page.locator("#error > div").count()) === 2);
      assert.deepEqual(await page.locator("#error > div").allTextContents(), [refusal, certificate]);
      assert.equal(await unseen(page, "#error"), "");
      assert.equal(await visible(page, "#resetTrust"), true, "the user can try again");
      await nextPoll(page);
      assert.deepEqual(await page.locator("#error > div").allTextContents(), [refusal, certificate]);

      // No reply at all: the page's own words.
      await page.unroute("**/api/trust/reset");
      await page.route("**/api/trust/reset", (route) => route.abort("connectionrefused"));
      await page.click("#resetTrust");
      await waitFor("the page's own words", async () =>
        (await page.locator("#error > div").allTextContents()).join("|") === `更新网关证书失败|${certificate}`);
    });
  });
});

describe("dates and the device link", { timeout: SUITE_TIMEOUT_MS }, () => {
  test("a plan end beyond what a date can hold is left out", async () => {
    const options = { sub: "kite", args: ["--http", "8080"] };
    await withConsole(browser, options, async ({ gw, page }) => {
      // From the gateway, through the client, as the largest number the account line holds.
      for (const command of ["set plan vip", "set plan-ends-at 18446744073709551615"]) {
        assert.match(await gw.admin(command), /^ok/, command);
      }
      await waitFor("the device to be online", () => gw.log.includes("kite is online"));
      assert.match(await gw.admin("account @kite"), /^ok/);
      await waitFor("the VIP plan", async () => {
        await nextPoll(page);
        return (await text(page, "#planValue")) === "VIP";
      });
      assert.equal(await text(page, "#planSub"), "同时启用 1 条，可保存更多");

      // At the edge of what a date can hold (8.64e15 ms after 1970).
      const cases = [
        [8640000000000, `同时启用 1 条，可保存更多 · 到期 ${new Date(8.64e15).toLocaleDateString("zh-CN")}`],
        [8640000000001, "同时启用 1 条，可保存更多"],
        [0, "同时启用 1 条，可保存更多"],
      ];
      for (const [endsAt, expected] of cases) {
        await page.evaluate((t) => renderState({ plan: "vip", plan_ends_at: t }), endsAt);
        assert.equal(await text(page, "#planSub"), expected, String(endsAt));
      }
      assert.doesNotMatch(await page.locator("body").innerText(), /Invalid Date/);
    });
  });
});
