// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { EmptyState } from "./EmptyState";
import { Icon } from "./Icon";
import { iconPaths } from "./icons";
import { Modal } from "./Modal";
import { fakeModalDialogs } from "./testing/dialogs";

beforeAll(fakeModalDialogs);

test("the icon set has its thirty stroked paths", () => {
  expect(Object.keys(iconPaths)).toHaveLength(30);
  const { container } = render(<Icon name="search" size={15} />);
  const svg = container.querySelector("svg")!;
  expect(svg.getAttribute("width")).toBe("15");
  expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
  expect(svg.getAttribute("fill")).toBe("none");
  expect(svg.getAttribute("stroke")).toBe("currentColor");
  expect(svg.getAttribute("aria-hidden")).toBe("true");
  expect(svg.querySelector("path")?.getAttribute("d")).toBe(iconPaths.search);
});

test("an unknown icon draws an empty box of the default size", () => {
  const { container } = render(<Icon name="toString" />);
  const svg = container.querySelector("svg")!;
  expect(svg.getAttribute("width")).toBe("18");
  expect(svg.querySelector("path")?.getAttribute("d")).toBe("");
});

function Owner({ closes }: { closes: boolean }) {
  const [open, setOpen] = useState(true);
  const [asked, setAsked] = useState(0);
  return (
    <>
      <output>{asked}</output>
      {open && (
        <Modal
          title="删除素材"
          close={() => {
            setAsked((n) => n + 1);
            if (closes) setOpen(false);
          }}
        >
          <p>内容</p>
        </Modal>
      )}
    </>
  );
}

test("Escape only asks the owner; the dialog stays until the owner unmounts it", () => {
  render(<Owner closes={false} />);
  const dialog = document.querySelector("dialog")!;
  expect(dialog.open).toBe(true);
  const cancel = new Event("cancel", { cancelable: true });
  act(() => {
    dialog.dispatchEvent(cancel);
  });
  expect(cancel.defaultPrevented).toBe(true);
  expect(document.querySelector("output")!.textContent).toBe("1");
  expect(dialog.open).toBe(true);
});

test("a click on the backdrop closes, a click inside does not, and unmounting closes the dialog", () => {
  render(<Owner closes />);
  const dialog = document.querySelector("dialog")!;
  fireEvent.click(screen.getByText("内容"));
  expect(document.querySelector("dialog")).not.toBeNull();
  expect(dialog.querySelector("h2")?.textContent).toBe("删除素材");
  fireEvent.click(dialog);
  expect(document.querySelector("dialog")).toBeNull();
  expect(dialog.open).toBe(false);
});

test("the close button asks the owner to close", () => {
  render(<Owner closes />);
  fireEvent.click(screen.getByRole("button", { name: "关闭" }));
  expect(document.querySelector("dialog")).toBeNull();
});

test("an empty state shows only the parts it was given", () => {
  const { container, rerender } = render(<EmptyState title="没有符合条件的素材" />);
  expect(container.querySelector("h2")?.textContent).toBe("没有符合条件的素材");
  expect(container.querySelector("p")).toBeNull();
  expect(container.querySelector("button")).toBeNull();
  expect(container.querySelector(".tray-art path")?.getAttribute("d")).toBe(iconPaths.film);

  const clicked = vi.fn();
  rerender(<EmptyState title="t" text="说明" action="image" label="导入素材" onClick={clicked} />);
  expect(container.querySelector("p")?.textContent).toBe("说明");
  expect(container.querySelector(".tray-art path")?.getAttribute("d")).toBe(iconPaths.image);
  const button = screen.getByRole("button", { name: "导入素材" });
  expect(button.className).toBe("primary");
  fireEvent.click(button);
  expect(clicked).toHaveBeenCalledTimes(1);
});
