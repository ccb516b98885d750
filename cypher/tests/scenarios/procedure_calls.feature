Feature: Procedure calls

  Scenario: A procedure that is not registered is refused before running
    Given an empty graph
    When executing query:
      """
      CALL db.nothing()
      """
    Then a SemanticError should be raised at compile time: *

  Scenario: A CALL inside a query is refused in the same way
    Given an empty graph
    And having executed:
      """
      CREATE (:A)
      """
    When executing query:
      """
      MATCH (a:A) CALL db.nothing(1) YIELD x RETURN x
      """
    Then a SemanticError should be raised at compile time: *

  Scenario: A YIELD name that the procedure does not produce is refused before running
    Given an empty graph
    And there exists a procedure test.my.proc(in :: INTEGER?) :: (a :: INTEGER?, b :: INTEGER?):
      | in   | a | b |
      | null | 1 | 2 |
    When executing query:
      """
      CALL test.my.proc(null) YIELD nope
      """
    Then a SyntaxError should be raised at compile time: *

  Scenario Outline: An unknown YIELD name is refused in a query too, renamed or beside known ones
    Given an empty graph
    And there exists a procedure test.my.proc(in :: INTEGER?) :: (a :: INTEGER?, b :: INTEGER?):
      | in   | a | b |
      | null | 1 | 2 |
    And having executed:
      """
      CREATE (:A)
      """
    When executing query:
      """
      MATCH (n:A) CALL test.my.proc(null) YIELD <yield>
      RETURN n
      """
    Then a SyntaxError should be raised at compile time: *
    And no side effects

    Examples:
      | yield        |
      | c            |
      | a, c         |
      | c AS a       |
      | A            |
      | a AS c, d    |

  Scenario: The outputs a procedure produces are yielded in any order and under any name
    Given an empty graph
    And there exists a procedure test.my.proc(in :: INTEGER?) :: (a :: INTEGER?, b :: INTEGER?):
      | in   | a | b |
      | null | 1 | 2 |
    When executing query:
      """
      CALL test.my.proc(null) YIELD b AS a, a AS b
      RETURN a, b
      """
    Then the result should be, in any order:
      | a | b |
      | 2 | 1 |
    And no side effects
