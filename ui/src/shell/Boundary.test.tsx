import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { Boundary } from "./Boundary";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let broken: boolean;

function Screen() {
  if (broken) throw new Error("entry.title.trim is not a function");
  return <h1>Meetings</h1>;
}

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handle("frontend_log", () => null);
  broken = true;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  // React reports what a boundary caught on the console as well
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("a screen that fails to draw", () => {
  it("says so with a way back home and a reload, and logs why", async () => {
    const home = vi.fn();
    const reload = vi.fn();
    render(
      <Boundary name="Meetings" onHome={home} reload={reload}>
        <Screen />
      </Boundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("This screen could not be shown.Back to HomeReload");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("This screen could not be shown.");
    fireEvent.click(screen.getByRole("button", { name: "Back to Home" }));
    expect(home).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(reload).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "frontend_log")).toHaveLength(1));
    const [log] = bridge.calls.filter((c) => c.cmd === "frontend_log");
    expect(String(log!.args.message)).toMatch(/^\[ui\] the Meetings screen could not be shown: entry\.title\.trim is not a function \(at Screen/);
  });

  it("offers only the reload for the home screen and for a whole window, whose log stays its own", () => {
    const log = vi.fn();
    render(
      <Boundary name="copilot" kind="window" log={log}>
        <Screen />
      </Boundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("This window could not be shown.Reload");
    expect(log).toHaveBeenCalledWith(expect.stringMatching(/^\[ui\] the copilot window could not be shown: /));
    expect(bridge.calls.filter((c) => c.cmd === "frontend_log")).toEqual([]);
  });

  it("tries again when its screen becomes the current one", () => {
    const view = render(
      <Boundary name="Meetings" resetKey={true}>
        <Screen />
      </Boundary>,
    );
    expect(screen.getByRole("alert")).toBeTruthy();
    broken = false;
    view.rerender(
      <Boundary name="Meetings" resetKey={false}>
        <Screen />
      </Boundary>,
    );
    expect(screen.getByRole("heading", { name: "Meetings" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["the control that opened it went with the screen", false, "heading"],
    ["the focus is on a control outside it", true, "outside"],
  ])("when %s, its sentence takes the focus only if it fell to the page", (_, keepOutside, want) => {
    broken = false;
    function Opener() {
      return (
        <>
          <button type="button">Outside</button>
          <Boundary name="Meetings">
            <Screen />
            {!broken && <button type="button">Retro</button>}
          </Boundary>
        </>
      );
    }
    const view = render(<Opener />);
    screen.getByRole("button", { name: keepOutside ? "Outside" : "Retro" }).focus();
    broken = true;
    view.rerender(<Opener />);
    const heading = screen.getByRole("heading", { name: "This screen could not be shown." });
    expect(document.activeElement).toBe(want === "heading" ? heading : screen.getByRole("button", { name: "Outside" }));
  });

  it("draws its screen as it is when nothing fails", () => {
    broken = false;
    render(
      <Boundary name="Meetings">
        <Screen />
      </Boundary>,
    );
    expect(screen.getByRole("heading", { name: "Meetings" })).toBeTruthy();
    expect(bridge.calls.filter((c) => c.cmd === "frontend_log")).toEqual([]);
  });
});
