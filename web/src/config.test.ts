import { APP_VERSION } from "./config";

test("the interface and the core share one version", () => {
  expect(APP_VERSION).toBe("1.5.3");
});
