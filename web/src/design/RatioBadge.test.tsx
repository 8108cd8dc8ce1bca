// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { RatioBadge } from "./RatioBadge";

test.each([
  [1.5, true, "赞粉比 1.5×"],
  [2, true, "赞粉比 2×"],
  [0.456, true, "赞粉比 0.46×"],
  [0, true, "赞粉比 0×"],
  [0.123, false, "藏赞比 12%"],
  [1.5, false, "藏赞比 150%"],
  [0, false, "藏赞比 0%"],
])("%s (like-to-fans: %s) reads %s", (value, like, expected) => {
  const { container } = render(<RatioBadge value={value} like={like} />);
  const chip = container.querySelector("span.ratio");
  expect(chip?.textContent).toBe(expected);
  expect(chip?.querySelector("b")?.textContent).toBe(expected.split(" ")[1]);
});

test.each([null, undefined])("%s shows nothing", (value) => {
  const { container } = render(<RatioBadge value={value} like />);
  expect(container.innerHTML).toBe("");
});
