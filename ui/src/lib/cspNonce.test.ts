import { afterEach, describe, expect, it } from "vitest";
import { styleNonce } from "./cspNonce";

describe("styleNonce", () => {
  afterEach(() => {
    document.head.innerHTML = "";
  });

  it("reads the nonce the native side wrote into the page's style element", () => {
    document.head.innerHTML = '<style>p{}</style><style nonce="1234567890">*{}</style>';
    expect(styleNonce()).toBe("1234567890");
  });

  it("is undefined when the page carries no nonce", () => {
    document.head.innerHTML = "<style>*{}</style>";
    expect(styleNonce()).toBeUndefined();
  });
});
