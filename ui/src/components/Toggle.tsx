// An on/off switch: a checkbox with the switch role inside a label, drawn as a sliding knob. The
// checkbox itself is transparent over the slider rather than removed, so it takes keyboard focus,
// toggles with Space, carries its row's title as its name and shows a focus ring on the slider.
export interface ToggleProps {
  checked: boolean;
  onChange: () => void;
  /** The id of the element whose text names the switch (its row's title). */
  labelledBy: string;
  /** The id of the element that describes it (its row's description). */
  describedBy?: string;
}

export function Toggle({ checked, onChange, labelledBy, describedBy }: ToggleProps) {
  return (
    <label className="toggle-switch">
      <input
        type="checkbox"
        role="switch"
        className="toggle-input"
        checked={checked}
        onChange={onChange}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
      />
      <span className="toggle-slider" aria-hidden="true" />
    </label>
  );
}
